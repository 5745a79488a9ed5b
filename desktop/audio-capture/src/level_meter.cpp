/*
 * Computes the RMS loudness of s16le chunks as text from 0 to 1, throttled by a steady-clock
 * window.
 */
#include "level_meter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace norvane_audio {

std::optional<std::string> LevelMeter::emitLevel(std::span<const uint8_t> chunk,
                                                 Clock::time_point now) {
  // The comparison is inclusive, so a chunk exactly 70 ms after the last line is still skipped.
  if (lastLevelAt_ && now - *lastLevelAt_ <= std::chrono::milliseconds(70)) return std::nullopt;
  lastLevelAt_ = now;
  const size_t n = chunk.size() / 2;
  if (n == 0) return std::nullopt;

  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    int16_t sample;
    std::memcpy(&sample, chunk.data() + 2 * i, sizeof sample);
    const float s = static_cast<float>(sample);
    sum += s * s;
  }
  const float rms = std::sqrt(sum / static_cast<float>(n));
  // Scaled so that an RMS of 6000 or more reads full: an RMS of 3000 gives 0.5000.
  float level = rms / 6000.0f;
  if (level > 1.0f) level = 1.0f;

  char text[16];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(level));
  return std::string(text);
}

}  // namespace norvane_audio
