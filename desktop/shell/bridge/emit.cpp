#include "bridge/emit.h"

namespace norvane {

nlohmann::ordered_json TranscriptPayload::to_json() const {
  nlohmann::ordered_json j;
  j["role"] = role;
  j["text"] = text;
  j["isFinal"] = is_final;
  j["startedAtMs"] = started_at_ms;
  return j;
}

void emit_transcript(AppHandle& app, std::string_view role, std::string_view text, bool is_final,
                     uint64_t started_at_ms) {
  const TranscriptPayload payload{std::string(role), std::string(text), is_final, started_at_ms};
  const auto json = payload.to_json();
  if (app.has_overlay_window()) (void)app.emit_via_window("transcript", json);
  (void)app.emit_via_app("transcript", json);
}

void emit_audio_level(AppHandle& app, float level) {
  if (!app.has_overlay_window()) return;
  (void)app.emit_via_window("audio-level", nlohmann::ordered_json(level));
}

void emit_capture_error(AppHandle& app, CaptureState& capture, std::string_view message) {
  capture.update([&](CaptureInner& inner) {
    inner.running = false;
    inner.error = std::string(message);
  });
  (void)app.emit_via_app("capture-error", nlohmann::ordered_json(std::string(message)));
}

}  // namespace norvane
