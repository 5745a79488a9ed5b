#pragma once
// The helper's only channel to its parent: one JSON object per line on standard output.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "level_meter.h"

namespace norvane_audio {

// Compact JSON with "type" and, only when given, "data" and "message", plus the line feed.
// Nothing when the texts cannot be serialised (invalid UTF-8).
std::optional<std::string> formatMessage(std::string_view type,
                                         std::optional<std::string_view> data,
                                         std::optional<std::string_view> message);

// Standard Base64 with padding and no line breaks.
std::string base64(std::span<const uint8_t> bytes);

// The "audio" line of `pcm`, the same text formatMessage gives. It is written twenty times a
// second and Base64 needs no escaping, so it is assembled directly.
std::string audioLine(std::span<const uint8_t> pcm);

class Output {
 public:
  // `onGone` runs when the reading end has closed; the helper then has no reason to go on.
  Output(int fd, std::function<void()> onGone);

  // Writes one whole line with a single write, serialised across threads; nothing is buffered.
  void emit(std::string_view type, std::optional<std::string_view> data = std::nullopt,
            std::optional<std::string_view> message = std::nullopt);
  void writeLine(std::string_view line);

  int fd() const { return fd_; }
  void outputGone() { onGone_(); }

 private:
  int fd_;
  std::function<void()> onGone_;
  std::mutex writeLock_;
};

// One converted chunk out: its "level" line when one is due, then its "audio" line.
void emitChunk(Output& out, LevelMeter& meter, std::span<const int16_t> chunk,
               LevelMeter::Clock::time_point now = LevelMeter::Clock::now());

}  // namespace norvane_audio
