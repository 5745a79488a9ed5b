#pragma once
// The process as a whole: which source the command line selects, and how a capture run
// turns into output lines and an exit code.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "capture_runner.h"
#include "output.h"

namespace norvane_audio {

using RunnerFactory = std::function<std::unique_ptr<CaptureRunner>(Source, Output&)>;

struct NorvaneAudio {
  // The first argument exactly equal to "--source" (the program path included) selects
  // "system" when the argument after it lowercases to "system"; everything else is "mic".
  static Source parseSource(std::span<const std::string_view> args);

  // Runs the runner for the selected source. A failed run writes one "error" line and gives
  // exit code 1; a run that returns (its stream stopped and already said so) gives 0.
  static int main(std::span<const std::string_view> args, Output& out,
                  const RunnerFactory& makeRunner);
};

}  // namespace norvane_audio
