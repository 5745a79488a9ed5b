#include "output.h"

#include <sodium.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace norvane_audio {

static_assert(std::endian::native == std::endian::little, "audio chunks are s16le in memory");

std::optional<std::string> formatMessage(std::string_view type,
                                         std::optional<std::string_view> data,
                                         std::optional<std::string_view> message) {
  nlohmann::json object = {{"type", type}};
  if (data) object["data"] = *data;
  if (message) object["message"] = *message;
  try {
    return object.dump() + '\n';
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string base64(std::span<const uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

Output::Output(int fd, std::function<void()> onGone) : fd_(fd), onGone_(std::move(onGone)) {}

void Output::emit(std::string_view type, std::optional<std::string_view> data,
                  std::optional<std::string_view> message) {
  const auto line = formatMessage(type, data, message);
  if (!line) return;
  bool gone = false;
  {
    std::lock_guard lock(writeLock_);
    // A pipe takes the whole line in one write; the loop only covers signals and short writes.
    size_t written = 0;
    while (written < line->size()) {
      const ssize_t n = ::write(fd_, line->data() + written, line->size() - written);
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
  if (chunk.empty()) return;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(chunk.data()),
                                       chunk.size_bytes());
  if (const auto level = meter.emitLevel(bytes, now)) out.emit("level", std::nullopt, *level);
  out.emit("audio", base64(bytes));
}

}  // namespace norvane_audio
