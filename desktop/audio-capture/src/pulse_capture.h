#pragma once
// The two capture paths on the audio server (PulseAudio, or PipeWire's pulse server).

#include <optional>
#include <string>

#include "capture_runner.h"
#include "output.h"

namespace norvane_audio {

// Records the default source (the microphone).
class MicCaptureRunner final : public CaptureRunner {
 public:
  explicit MicCaptureRunner(Output& out) : out_(out) {}
  std::optional<std::string> run() override;

 private:
  Output& out_;
};

// Records the monitor of the default sink (everything the machine plays).
class SystemCaptureRunner final : public CaptureRunner {
 public:
  explicit SystemCaptureRunner(Output& out) : out_(out) {}
  std::optional<std::string> run() override;

 private:
  Output& out_;
};

}  // namespace norvane_audio
