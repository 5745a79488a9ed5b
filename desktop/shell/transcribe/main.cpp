// norvane-transcribe: the capture session of the desktop program without its window.
//
//   norvane-transcribe [--source mic|system|dual]
//
// Resolves the speech key (DEEPGRAM_API_KEY, else the signed-in user's, as the program does),
// starts the capture helpers and speech streams, and prints every event of the session
// ("transcript", "audio-level", "role-audio-level", "speech-connection", "capture-error") as one
// JSON line on standard output; logs go to standard error.
// SIGINT or SIGTERM stops capture and waits for the streams to flush their last words.
// Exit status: 0 after a stop by signal, 1 when capture could not start or ended by itself
// after an error, 2 for bad arguments.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "capture/commands.h"
#include "common/env_file.h"
#include "sidecar/sidecar.h"
#include "transcribe/terminal_app_handle.h"

namespace {

int usage() {
  std::fputs("usage: norvane-transcribe [--source mic|system|dual]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = "mic";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source" && i + 1 < argc) {
      source = argv[++i];
    } else if (arg.rfind("--source=", 0) == 0) {
      source = arg.substr(9);
    } else {
      return usage();
    }
  }
  if (source != "mic" && source != "system" && source != "dual") return usage();

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto logger = std::make_shared<spdlog::logger>("norvane-transcribe",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_level(spdlog::level::info);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
  spdlog::set_default_logger(logger);

  // The environment files of the desktop program, resolved from the working directory.
  norvane::warn_skipped_env_files(norvane::load_env_files(".", {"../.env", "../../.env", ".env"}));

  norvane::TerminalAppHandle app(stdout);
  norvane::CaptureState capture;
  norvane::AuthState auth;
  auto started = source == "dual"
                     ? norvane::start_dual_capture(app, capture, auth, std::nullopt)
                     : norvane::start_audio_capture(app, capture, auth, source, std::nullopt);
  if (!started) {
    std::fprintf(stderr, "norvane-transcribe: %s\n", started.error().c_str());
    return 1;
  }

  // Capture can also end by itself (every helper gone, every stream closed).
  std::thread watcher([] {
    norvane::sidecar::wait_for_tasks();
    ::kill(::getpid(), SIGUSR1);
  });
  int signal = 0;
  sigwait(&signals, &signal);
  if (signal != SIGUSR1) {
    (void)norvane::stop_dual_capture(capture);
    norvane::sidecar::wait_for_tasks();
  }
  watcher.join();
  if (signal != SIGUSR1) return 0;
  return capture.status().error ? 1 : 0;
}
