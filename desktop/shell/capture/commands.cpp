#include "capture/commands.h"

#include "capture/speech_key.h"
#include "sidecar/sidecar.h"
#include "speech/deepgram.h"

namespace norvane {

namespace {

struct Pair {
  const char* source;
  const char* role;
};
constexpr Pair kMic{"mic", "interviewer"};
constexpr Pair kSystem{"system", "candidate"};

// While listening a start changes nothing and answers the current status.
std::optional<CaptureStatus> status_if_running(CaptureState& capture) {
  auto status = capture.status();
  if (status.running) return status;
  return std::nullopt;
}

// Marked before any stream starts, so a stream that fails at once leaves its failure in the
// state instead of being overwritten by this.
void mark_listening(CaptureState& capture) {
  capture.update([](CaptureInner& inner) {
    inner.running = true;
    inner.error.reset();
  });
}

void mark_not_running(CaptureState& capture) {
  capture.update([](CaptureInner& inner) { inner.running = false; });
}

// A refused key is fetched again with the token the page uses by then.
SpeechKeySource key_source(AuthState& auth) {
  return [&auth] { return resolve_deepgram_key(auth, std::nullopt); };
}

CaptureStatus stop_all(CaptureState& capture) {
  sidecar::stop();
  capture.update([](CaptureInner& inner) { inner.running = false; });
  // The kept error stays readable through get_capture_status only.
  return {false, std::nullopt};
}

}  // namespace

Result<CaptureStatus> start_audio_capture(AppHandle& app, CaptureState& capture, AuthState& auth,
                                          std::optional<std::string> source,
                                          std::optional<std::string> access_token) {
  if (auto running = status_if_running(capture)) return *running;
  auto key = resolve_deepgram_key(auth, std::move(access_token));
  if (!key) return Error{key.error()};
  const Pair pair = source == std::optional<std::string>("system") ? kSystem : kMic;
  mark_listening(capture);
  auto started =
      sidecar::start(app, capture, key.value(), pair.source, pair.role, key_source(auth));
  if (!started) {
    mark_not_running(capture);
    return Error{started.error()};
  }
  return capture.status();
}

Result<CaptureStatus> start_dual_capture(AppHandle& app, CaptureState& capture, AuthState& auth,
                                         std::optional<std::string> access_token) {
  if (auto running = status_if_running(capture)) return *running;
  auto key = resolve_deepgram_key(auth, std::move(access_token));
  if (!key) return Error{key.error()};
  mark_listening(capture);
  for (const Pair pair : {kMic, kSystem}) {
    auto started =
        sidecar::start(app, capture, key.value(), pair.source, pair.role, key_source(auth));
    if (!started) {
      // Also ends a helper started a moment ago.
      sidecar::stop();
      mark_not_running(capture);
      return Error{started.error()};
    }
  }
  return capture.status();
}

Result<CaptureStatus> stop_audio_capture(CaptureState& capture) {
  return stop_all(capture);
}
Result<CaptureStatus> stop_dual_capture(CaptureState& capture) {
  return stop_all(capture);
}
CaptureStatus get_capture_status(CaptureState& capture) {
  return capture.status();
}

}  // namespace norvane
