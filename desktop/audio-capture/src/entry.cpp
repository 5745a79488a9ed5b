/*
 * Chooses the capture source from the command line and turns the runner's result into an exit
 * code, writing any start-up failure as one "error" line.
 */
#include "entry.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace norvane_audio {

Source NorvaneAudio::parseSource(std::span<const std::string_view> args) {
  const auto flag = std::find(args.begin(), args.end(), std::string_view("--source"));
  // A missing flag, or a flag with nothing after it, keeps the default, so "--source" as the last
  // argument gives mic.
  if (flag == args.end() || flag + 1 == args.end()) return Source::mic;
  std::string value(*(flag + 1));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "system" ? Source::system : Source::mic;
}

int NorvaneAudio::main(std::span<const std::string_view> args, Output& out,
                       const RunnerFactory& makeRunner) {
  const auto runner = makeRunner(parseSource(args), out);
  if (const auto failure = runner->run()) {
    out.emit("error", std::nullopt, *failure);
    return 1;
  }
  return 0;
}

}  // namespace norvane_audio
