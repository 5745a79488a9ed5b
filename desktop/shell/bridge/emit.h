#pragma once
// Events from the native side to every listener in the page.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/app_handle.h"
#include "capture/capture_state.h"

namespace norvane {

struct TranscriptPayload {
  std::string role;
  std::string text;
  bool is_final = false;
  uint64_t started_at_ms = 0;

  // Members in this order: role, text, isFinal, startedAtMs.
  nlohmann::ordered_json to_json() const;
};

// Twice while the "overlay" window exists (through the window, then the application), else once.
void emit_transcript(AppHandle& app, std::string_view role, std::string_view text, bool is_final,
                     uint64_t started_at_ms);
// Only while the "overlay" window exists.
void emit_audio_level(AppHandle& app, float level);
// Marks capture failed and stores the message, releases the lock, then emits "capture-error".
void emit_capture_error(AppHandle& app, CaptureState& capture, std::string_view message);

}  // namespace norvane
