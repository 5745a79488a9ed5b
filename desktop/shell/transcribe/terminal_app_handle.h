#pragma once
// The application handle of the headless transcriber: every event becomes one JSON line
// {"event": name, "payload": ...} on an output stream, written whole and flushed at once.

#include <cstdio>
#include <mutex>

#include "bridge/app_handle.h"

namespace norvane {

class TerminalAppHandle : public AppHandle {
 public:
  explicit TerminalAppHandle(std::FILE* out) : out_(out) {}

  // Claims a window so that "audio-level", which only goes through the window, is printed too.
  bool has_overlay_window() const override { return true; }
  bool emit_via_window(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool emit_via_app(std::string_view event, const nlohmann::ordered_json& payload) override;
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  void exit(int code) override;

 private:
  bool print(std::string_view event, const nlohmann::ordered_json& payload);

  std::FILE* out_;
  std::mutex mu_;  // one whole line at a time
};

}  // namespace norvane
