/*
 * Builds the JSON payloads of the native-to-page events and picks the route for each one.
 * Transcripts go once, by window or by app; level events go only by window and only while it
 * exists; connection and error events always go through the application. The emission results are
 * discarded.
 */
#include "bridge/emit.h"

namespace norvane {

nlohmann::ordered_json TranscriptPayload::to_json() const {
  nlohmann::ordered_json j;
  j["role"] = role;
  j["text"] = text;
  j["isFinal"] = is_final;
  j["startedAtMs"] = started_at_ms;
  // Zero tests false, so an unknown end is left out instead of being sent as 0.
  if (ended_at_ms) j["endedAtMs"] = ended_at_ms;
  return j;
}

void emit_transcript(AppHandle& app, std::string_view role, std::string_view text, bool is_final,
                     uint64_t started_at_ms, uint64_t ended_at_ms) {
  const TranscriptPayload payload{std::string(role), std::string(text), is_final, started_at_ms,
                                  ended_at_ms};
  const auto json = payload.to_json();
  if (app.has_overlay_window()) {
    (void)app.emit_via_window("transcript", json);
  } else {
    (void)app.emit_via_app("transcript", json);
  }
}

void emit_audio_level(AppHandle& app, float level) {
  if (!app.has_overlay_window()) return;
  (void)app.emit_via_window("audio-level", nlohmann::ordered_json(level));
}

void emit_role_audio_level(AppHandle& app, std::string_view role, float level) {
  if (!app.has_overlay_window()) return;
  nlohmann::ordered_json j;
  j["role"] = role;
  // The negated comparison is true for NaN as well as for values at or below zero: 1.5 gives 1,
  // while -0.5 and NaN give 0.
  j["level"] = !(level > 0.0f) ? 0.0f : level > 1.0f ? 1.0f : level;
  (void)app.emit_via_window("role-audio-level", j);
}

void emit_speech_connection(AppHandle& app, std::string_view role, SpeechConnection state) {
  nlohmann::ordered_json j;
  j["role"] = role;
  j["state"] = state == SpeechConnection::connected ? "connected" : "reconnecting";
  (void)app.emit_via_app("speech-connection", j);
}

void emit_capture_error(AppHandle& app, CaptureState& capture, std::string_view message) {
  // A get_capture_status that follows the event sees running false and this message as the error.
  capture.update([&](CaptureInner& inner) {
    inner.running = false;
    inner.error = std::string(message);
  });
  (void)app.emit_via_app("capture-error", nlohmann::ordered_json(std::string(message)));
}

}  // namespace norvane
