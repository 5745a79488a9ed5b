#pragma once
#include <cstdint>

namespace norvane {

// Whole milliseconds since the Unix epoch from the wall clock; 0 when the clock reads earlier.
uint64_t now_ms();

}  // namespace norvane
