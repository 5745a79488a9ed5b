/*
 * Converts the system clock's time since the epoch to whole milliseconds, clamping negative
 * readings to 0.
 */
#include "common/time.h"

#include <chrono>

namespace norvane {

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace norvane
