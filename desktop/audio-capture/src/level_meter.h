#pragma once
// Loudness of converted chunks, reported at most once per 70 ms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace norvane_audio {

class LevelMeter {
 public:
  // Monotonic, so that a wall-clock step back cannot silence the meter.
  using Clock = std::chrono::steady_clock;

  // The "%.4f" level text of `chunk` (s16le bytes) when a line is due. The 70 ms window is
  // consumed before the chunk is examined, so a chunk too short to measure still uses it.
  std::optional<std::string> emitLevel(std::span<const uint8_t> chunk, Clock::time_point now);

 private:
  std::optional<Clock::time_point> lastLevelAt_;  // empty: the distant past
};

}  // namespace norvane_audio
