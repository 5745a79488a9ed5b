#pragma once
// Events from the native side to every listener in the page.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/app_handle.h"
#include "bridge/capture_state.h"

namespace norvane {

struct TranscriptPayload {
  std::string role;
  std::string text;
  bool is_final = false;
  uint64_t started_at_ms = 0;
  // When the utterance's latest words were heard; 0 when unknown.
  uint64_t ended_at_ms = 0;

  // Members in this order: role, text, isFinal, startedAtMs, then endedAtMs when known.
  nlohmann::ordered_json to_json() const;
};

// Once: through the "overlay" window while it exists, else through the application. Both reach
// every listener, so a second emission would hand each listener every change twice.
void emit_transcript(AppHandle& app, std::string_view role, std::string_view text, bool is_final,
                     uint64_t started_at_ms, uint64_t ended_at_ms);
// Only while the "overlay" window exists.
void emit_audio_level(AppHandle& app, float level);
// "role-audio-level" {"role", "level"}: the level of one side, clamped to 0..1 (a NaN is 0), so
// the page can show a meter per side. Only while the "overlay" window exists.
void emit_role_audio_level(AppHandle& app, std::string_view role, float level);

// The state of one role's speech connection, for the page's lasting banner.
enum class SpeechConnection { connected, reconnecting };
// "speech-connection" {"role", "state": "connected"|"reconnecting"} to every listener:
// "connected" whenever a connection of the role is up (the first one included), "reconnecting"
// once when an open connection is lost unexpectedly. A role that gives up emits "capture-error".
void emit_speech_connection(AppHandle& app, std::string_view role, SpeechConnection state);
// Marks capture failed and stores the message, releases the lock, then emits "capture-error".
void emit_capture_error(AppHandle& app, CaptureState& capture, std::string_view message);

}  // namespace norvane
