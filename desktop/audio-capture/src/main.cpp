// norvane-audio: captures the microphone or the system audio and writes 16 kHz mono PCM to
// standard output as JSON lines.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "entry.h"
#include "pulse_capture.h"

int main(int argc, char** argv) {
  using namespace norvane_audio;
  // Without a reader there is nothing left to do: a write to a closed pipe ends the process
  // through the writer (EPIPE) rather than through a signal in the middle of a library call.
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return 1;
  Output out(STDOUT_FILENO, [] { ::_exit(1); });

  const std::vector<std::string_view> args(argv, argv + argc);
  return NorvaneAudio::main(args, out,
                            [](Source source, Output& o) -> std::unique_ptr<CaptureRunner> {
                              if (source == Source::system)
                                return std::make_unique<SystemCaptureRunner>(o);
                              return std::make_unique<MicCaptureRunner>(o);
                            });
}
