#pragma once
// What native code needs from the application shell, so that pipeline code can emit events and
// hand work to the main thread without knowing GTK. The GTK shell implements it; tests fake it.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvane {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // True while the "overlay" window exists.
  virtual bool has_overlay_window() const = 0;
  // Emits an event through the "overlay" window (reaches every listener). False on failure.
  virtual bool emit_via_window(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Emits an event through the application (reaches every listener). False on failure.
  virtual bool emit_via_app(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Runs `fn` on the main thread (GTK's main context); callable from any thread.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // Asks the event loop to end; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace norvane
