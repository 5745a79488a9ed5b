#include "sidecar/helper_reader.h"

#include <spdlog/spdlog.h>

#include <sodium.h>
#include <charconv>
#include <nlohmann/json.hpp>

#include "bridge/args.h"
#include "bridge/emit.h"
#include "common/unicode_text.h"

namespace norvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string strip_exception_tag(const char* what) {
  // nlohmann prefixes its messages with "[json.exception.kind.id] ".
  std::string_view w(what);
  if (!w.empty() && w.front() == '[') {
    const auto end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return Error{
        fmt::format("invalid type: {}, expected a string for `{}`", describe_json_value(*it), key)};
  }
  return std::optional<std::string>{it->get<std::string>()};
}

// Standard Base64 with padding, strict: whole quads, "=" only as padding, unused bits zero.
std::optional<AudioChannel::Chunk> decode_base64(std::string_view text) {
  // libsodium wants buffers even for empty text.
  AudioChannel::Chunk out(text.size() / 4 * 3 + 1);
  size_t length = 0;
  const char empty = '\0';
  if (sodium_base642bin(out.data(), out.size(), text.empty() ? &empty : text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// A decimal 32-bit float as written by the helper ("0.0421"); an optional "+" is accepted.
std::optional<float> parse_level(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The Base64 text of an audio line in one of the two compact shapes helpers write, found without
// the JSON parser, which would otherwise copy the long text one character at a time. Only
// Base64 characters are accepted between the quotes, so no escape can hide there and the result
// equals the parser's; anything else goes the general way.
std::optional<std::string> compact_audio_data(std::string_view line) {
  static constexpr std::string_view kShapes[][2] = {
      {"{\"data\":\"", "\",\"type\":\"audio\"}"},
      {"{\"type\":\"audio\",\"data\":\"", "\"}"},
  };
  for (const auto& [head, tail] : kShapes) {
    if (line.size() < head.size() + tail.size() || !line.starts_with(head) ||
        !line.ends_with(tail)) {
      continue;
    }
    const auto data = line.substr(head.size(), line.size() - head.size() - tail.size());
    for (const char c : data) {
      const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
      if (!base64) return std::nullopt;
    }
    return std::string(data);
  }
  return std::nullopt;
}

}  // namespace

std::string Utf8Decoder::decode(std::string_view bytes) {
  std::string input;
  if (!pending_.empty()) {
    input = std::move(pending_) + std::string(bytes);
    pending_.clear();
    bytes = input;
  }
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Helper output is almost all ASCII: copy such runs whole.
    size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const auto seq = utf8_sequence(bytes, i);
    if (seq.kind == Utf8Sequence::truncated) {
      pending_.assign(bytes.substr(i));
      break;
    }
    out.append(seq.kind == Utf8Sequence::valid ? bytes.substr(i, seq.length) : kReplacement);
    i += seq.length;
  }
  return out;
}

Result<SidecarMessage> parse_sidecar_message(std::string_view line) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return Error{strip_exception_tag(e.what())};
  }
  if (!j.is_object()) {
    return Error{
        fmt::format("invalid type: {}, expected struct SidecarMessage", describe_json_value(j))};
  }
  const auto type = j.find("type");
  if (type == j.end() || type->is_null()) return Error{"missing field `type`"};
  if (!type->is_string()) {
    return Error{
        fmt::format("invalid type: {}, expected a string for `type`", describe_json_value(*type))};
  }
  auto data = optional_text(j, "data");
  if (!data) return Error{data.error()};
  auto message = optional_text(j, "message");
  if (!message) return Error{message.error()};
  return SidecarMessage{type->get<std::string>(), std::move(data).value(),
                        std::move(message).value()};
}

HelperReader::HelperReader(AppHandle& app, CaptureState& capture, std::string role,
                           std::shared_ptr<AudioChannel> audio)
    : app_(app), capture_(capture), role_(std::move(role)), audio_(std::move(audio)) {}

HelperReader::~HelperReader() {
  if (audio_) audio_->close();
}

void HelperReader::on_stdout(std::string_view bytes) {
  const std::string text = stdout_decoder_.decode(bytes);
  std::string_view rest = text;
  if (skipping_line_) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return;
    rest.remove_prefix(nl + 1);
    skipping_line_ = false;
  }
  line_buffer_ += rest;
  // Lines are cut from the front; the scan resumes after the last line taken.
  size_t start = 0;
  for (size_t nl; (nl = line_buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl - start > kMaxLineBytes) {
      warn_long_line();
      continue;
    }
    handle_line(trim_unicode(std::string_view(line_buffer_).substr(start, nl - start)));
  }
  line_buffer_.erase(0, start);
  if (line_buffer_.size() > kMaxLineBytes) {
    warn_long_line();
    line_buffer_.clear();
    skipping_line_ = true;
  }
}

void HelperReader::warn_long_line() const {
  spdlog::warn("norvane-audio[{}] line longer than {} bytes skipped", role_, kMaxLineBytes);
}

void HelperReader::on_stderr(std::string_view bytes) {
  spdlog::warn("norvane-audio[{}] stderr: {}", role_, stderr_decoder_.decode(bytes));
}

void HelperReader::on_exit(const Terminated& how) {
  spdlog::info("norvane-audio[{}] exited after {} audio chunks", role_, audio_chunks_);
  // Our own kill (a stop, or a restart of the role) counts as code 0. A signal from anyone else
  // stopped the capture behind the user's back; it shows as a shell shows it, 128 + the signal.
  int code = how.code.value_or(0);
  if (!how.code && how.signal && !how.killed_by_us) code = 128 + *how.signal;
  if (code != 0) {
    emit_capture_error(app_, capture_,
                       fmt::format("Audio capture [{}] stopped (code {})", role_, code));
  } else if (audio_chunks_ == 0) {
    emit_capture_error(app_, capture_,
                       fmt::format("Audio capture [{}] exited before receiving audio. Check "
                                   "microphone or system audio access.",
                                   role_));
  }
}

void HelperReader::handle_line(std::string_view line) {
  if (line.empty()) return;
  if (auto data = compact_audio_data(line)) {
    dispatch(SidecarMessage{"audio", std::move(data), std::nullopt});
    return;
  }
  auto msg = parse_sidecar_message(line);
  if (!msg) {
    spdlog::warn("norvane-audio[{}] parse error: {} \u2014 {}", role_, msg.error(), line);
    return;
  }
  dispatch(msg.value());
}

void HelperReader::dispatch(const SidecarMessage& msg) {
  if (msg.type == "audio") {
    if (!msg.data) return;
    auto bytes = decode_base64(*msg.data);
    if (!bytes) return;
    if (audio_chunks_++ == 0) {
      spdlog::info("norvane-audio[{}]: first PCM chunk ({} bytes)", role_, bytes->size());
    }
    // False once the speech stream has ended: the chunk is dropped.
    (void)audio_->push(std::move(*bytes));
  } else if (msg.type == "level") {
    if (!msg.message) return;
    if (const auto level = parse_level(*msg.message)) {
      emit_audio_level(app_, *level);
      emit_role_audio_level(app_, role_, *level);
    }
  } else if (msg.type == "error") {
    if (!msg.message) return;
    emit_capture_error(app_, capture_, fmt::format("[{}] {}", role_, *msg.message));
  } else if (msg.type == "log" || msg.type == "ready") {
    if (msg.message) spdlog::info("norvane-audio[{}]: {}", role_, *msg.message);
  } else {
    spdlog::info("norvane-audio[{}]: {}", role_, msg.type);
  }
}

}  // namespace norvane
