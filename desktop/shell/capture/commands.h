/*
 * Declares the five capture commands: the two starts take the app for events and the auth state
 * for the speech key, while stop and status work on the shared CaptureState alone.
 */
#pragma once
// The five capture commands of the bridge.

#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "bridge/app_handle.h"
#include "bridge/capture_state.h"
#include "common/result.h"

namespace norvane {

// Only a source of exactly "system" selects the system helper; any other value, or none, selects
// the microphone.
Result<CaptureStatus> start_audio_capture(AppHandle& app, CaptureState& capture, AuthState& auth,
                                          std::optional<std::string> source,
                                          std::optional<std::string> access_token);
Result<CaptureStatus> stop_audio_capture(CaptureState& capture);
Result<CaptureStatus> start_dual_capture(AppHandle& app, CaptureState& capture, AuthState& auth,
                                         std::optional<std::string> access_token);
Result<CaptureStatus> stop_dual_capture(CaptureState& capture);
CaptureStatus get_capture_status(CaptureState& capture);

}  // namespace norvane
