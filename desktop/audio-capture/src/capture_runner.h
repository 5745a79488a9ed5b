#pragma once
// What the entry sequence needs from a capture path, kept apart from the audio server code.

#include <optional>
#include <string>

namespace norvane_audio {

enum class Source { mic, system };

class CaptureRunner {
 public:
  virtual ~CaptureRunner() = default;
  // Captures until the stream stops (returns nothing; the stop was already reported as an
  // "error" line) or fails to start (returns the error text for the entry sequence to write).
  virtual std::optional<std::string> run() = 0;
};

}  // namespace norvane_audio
