#include "capture/commands.h"

namespace norvane {

namespace {
// Until the capture pipeline is wired in, the commands fail honestly instead of pretending.
const char kUnavailable[] = "Audio capture is not available in this build yet.";
}  // namespace

Result<CaptureStatus> start_audio_capture(AppHandle&, CaptureState&, AuthState&,
                                          std::optional<std::string>, std::optional<std::string>) {
  return Error{kUnavailable};
}
Result<CaptureStatus> stop_audio_capture(CaptureState& capture) { return capture.status(); }
Result<CaptureStatus> start_dual_capture(AppHandle&, CaptureState&, AuthState&,
                                         std::optional<std::string>) {
  return Error{kUnavailable};
}
Result<CaptureStatus> stop_dual_capture(CaptureState& capture) { return capture.status(); }
CaptureStatus get_capture_status(CaptureState& capture) { return capture.status(); }

}  // namespace norvane
