#pragma once
// Reading one capture helper's output: its standard output re-split into JSON lines, each line
// turned into its action (audio to the role's speech stream, a level or an error to the UI, a log
// line), its standard error logged, and its exit reported.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_handle.h"
#include "bridge/capture_state.h"
#include "common/result.h"
#include "sidecar/process.h"
#include "speech/audio_channel.h"

namespace norvane {

// Decodes a byte stream as UTF-8, replacing invalid sequences with U+FFFD. A sequence cut at the
// end of a chunk is held back and completed by the next chunk instead of being replaced.
class Utf8Decoder {
 public:
  std::string decode(std::string_view bytes);

 private:
  std::string pending_;
};

// One helper output line.
struct SidecarMessage {
  std::string type;
  std::optional<std::string> data;
  std::optional<std::string> message;
};

// Parses one line; the error is the parser's description. "type" is required; "data" and
// "message" may be absent or null; other members are ignored.
Result<SidecarMessage> parse_sidecar_message(std::string_view line);

class HelperReader {
 public:
  // The longest line kept: audio lines are a few kilobytes, so anything near this is garbage. A
  // longer line is skipped up to its line feed, so the buffer never grows past this plus a chunk.
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;

  HelperReader(AppHandle& app, CaptureState& capture, std::string role,
               std::shared_ptr<AudioChannel> audio);
  // Closes the audio channel: the role's speech stream then sees the end of the audio.
  ~HelperReader();
  HelperReader(const HelperReader&) = delete;
  HelperReader& operator=(const HelperReader&) = delete;

  void on_stdout(std::string_view bytes);
  void on_stderr(std::string_view bytes);
  // Logs the exit and reports the capture error it implies, if any.
  void on_exit(const Terminated& how);

  uint64_t audio_chunks() const { return audio_chunks_; }
  // Standard-output text held until its line feed arrives.
  size_t buffered_bytes() const { return line_buffer_.size(); }

 private:
  void handle_line(std::string_view line);
  void warn_long_line() const;
  void dispatch(const SidecarMessage& msg);

  AppHandle& app_;
  CaptureState& capture_;
  std::string role_;
  std::shared_ptr<AudioChannel> audio_;
  Utf8Decoder stdout_decoder_;
  Utf8Decoder stderr_decoder_;
  std::string line_buffer_;
  bool skipping_line_ = false;  // inside a line too long to keep, until its line feed
  uint64_t audio_chunks_ = 0;
};

}  // namespace norvane
