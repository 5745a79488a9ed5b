/*
 * Tests LevelMeter::emitLevel, which takes a chunk of 16-bit sample bytes and a time and returns a
 * level text or nullopt. The expected values fit RMS divided by 6000 and capped at 1: {0, 0, 0,
 * 1200} has RMS 600, giving "0.1000". Times are fixed offsets from kStart rather than the real
 * clock, so the 70 ms window can be stepped exactly.
 */
#include "level_meter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace norvane_audio {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Copies the samples in native byte order.
std::vector<uint8_t> bytesOf(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

const auto kStart = LevelMeter::Clock::time_point{} + std::chrono::hours(1);

TEST(LevelMeter, Values) {
  struct Case {
    std::vector<uint8_t> chunk;
    std::optional<std::string> level;
  };
  std::vector<uint8_t> oddBytes = bytesOf({6000, 6000});
  oddBytes.push_back(0x7f);  // half a sample: not counted
  const Case cases[] = {
      {bytesOf(std::vector<int16_t>(160, 0)), "0.0000"},
      {bytesOf(std::vector<int16_t>(160, 32767)), "1.0000"},
      {bytesOf({-32768, -32768}), "1.0000"},
      {bytesOf({6000, -6000}), "1.0000"},
      {bytesOf({3000, -3000, 3000, -3000}), "0.5000"},
      {bytesOf({600}), "0.1000"},
      {bytesOf({0, 0, 0, 1200}), "0.1000"},
      {oddBytes, "1.0000"},
      {{0x01}, std::nullopt},
      {{}, std::nullopt},
  };
  // Each case uses a fresh meter, so each case's single call is the meter's first.
  for (const auto& c : cases) {
    LevelMeter meter;
    EXPECT_EQ(meter.emitLevel(c.chunk, kStart), c.level) << c.chunk.size() << " bytes";
  }
}

TEST(LevelMeter, SeventyMillisecondWindow) {
  const auto chunk = bytesOf({600});
  struct Step {
    LevelMeter::Clock::duration at;
    bool line;
  };
  // Each line restarts the window; a suppressed chunk does not.
  const Step steps[] = {
      {milliseconds(0), true},    {milliseconds(50), false},
      {milliseconds(70), false},  {milliseconds(70) + microseconds(1), true},
      {milliseconds(139), false}, {milliseconds(141), true},
  };
  // Exactly 70 ms is still suppressed, and one microsecond more is enough. At 139 ms, less than 70
  // ms has passed since the line at 70.001 ms.
  LevelMeter meter;
  for (const auto& s : steps) {
    EXPECT_EQ(meter.emitLevel(chunk, kStart + s.at).has_value(), s.line)
        << std::chrono::duration_cast<microseconds>(s.at).count() << " us";
  }
}

TEST(LevelMeter, ChunkTooShortStillConsumesTheWindow) {
  LevelMeter meter;
  // The lone byte is less than one sample, so no text is returned, yet its time still starts the
  // window: 30 ms later is suppressed, and 71 ms emits.
  EXPECT_EQ(meter.emitLevel(std::vector<uint8_t>{0x01}, kStart), std::nullopt);
  EXPECT_EQ(meter.emitLevel(bytesOf({600}), kStart + milliseconds(30)), std::nullopt);
  EXPECT_EQ(meter.emitLevel(bytesOf({600}), kStart + milliseconds(71)), "0.1000");
}

}  // namespace
}  // namespace norvane_audio
