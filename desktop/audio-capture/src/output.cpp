/*
 * Writes compact JSON lines to one descriptor under a mutex. Audio bypasses the JSON library:
 * emitChunk views the samples as bytes, audioLine Base64-encodes them into a prebuilt line, and
 * writeLine sends it. A write that fails with EPIPE calls onGone.
 */
#include "output.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace norvane_audio {

// emitChunk sends the samples' in-memory bytes unchanged, so they are s16le only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "audio chunks are s16le in memory");

std::optional<std::string> formatMessage(std::string_view type,
                                         std::optional<std::string_view> data,
                                         std::optional<std::string_view> message) {
  nlohmann::json object = {{"type", type}};
  if (data) object["data"] = *data;
  if (message) object["message"] = *message;
  // dump throws for strings that are not valid UTF-8, and the caller then writes no line at all.
  try {
    return object.dump() + '\n';
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {

// Audio is not secret, so a plain table beats a constant-time encoder here (several times
// faster, and one library less in a long-running process).
void appendBase64(std::string& text, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = text.size();
  // Four characters per started group of three bytes: 3200 bytes of audio give (3200 + 2) / 3 * 4
  // = 4268.
  text.resize(start + (bytes.size() + 2) / 3 * 4);
  char* out = text.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and two pads, and two leftover bytes yield three
  // characters and one pad.
  if (const size_t rest = bytes.size() - i) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

}  // namespace

std::string base64(std::span<const uint8_t> bytes) {
  std::string text;
  appendBase64(text, bytes);
  return text;
}

std::string audioLine(std::span<const uint8_t> pcm) {
  // The keys follow the sorted order of nlohmann's default object, data before type, so the line
  // matches formatMessage.
  static constexpr std::string_view kHead = "{\"data\":\"", kTail = "\",\"type\":\"audio\"}\n";
  std::string line;
  line.reserve(kHead.size() + (pcm.size() + 2) / 3 * 4 + kTail.size());
  line += kHead;
  appendBase64(line, pcm);
  line += kTail;
  return line;
}

Output::Output(int fd, std::function<void()> onGone) : fd_(fd), onGone_(std::move(onGone)) {}

void Output::emit(std::string_view type, std::optional<std::string_view> data,
                  std::optional<std::string_view> message) {
  if (const auto line = formatMessage(type, data, message)) writeLine(*line);
}

void Output::writeLine(std::string_view line) {
  bool gone = false;
  {
    std::lock_guard lock(writeLock_);
    // A pipe takes the whole line in one write; the loop only covers signals and short writes.
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n >= 0) {
        written += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        gone = errno == EPIPE;
        break;
      }
    }
  }
  if (gone) onGone_();
}

void emitChunk(Output& out, LevelMeter& meter, std::span<const int16_t> chunk,
               LevelMeter::Clock::time_point now) {
  // An empty chunk writes nothing and leaves the meter's window unused.
  if (chunk.empty()) return;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(chunk.data()),
                                       chunk.size_bytes());
  if (const auto level = meter.emitLevel(bytes, now)) out.emit("level", std::nullopt, *level);
  out.writeLine(audioLine(bytes));
}

}  // namespace norvane_audio
