/*
 * Stands in for the GTK shell in tests. Both emit routes append to one locked list, tagged
 * "window" or "app", and always report success. has_overlay_window returns the public window flag,
 * and exit only stores its code, so a test can flip window between calls and read exit_code and
 * events() afterwards.
 */
#pragma once
// An AppHandle for tests: records every emitted event in order, runs main-thread work inline.

#include <mutex>
#include <string>
#include <vector>

#include "bridge/app_handle.h"

namespace norvane {

class FakeAppHandle : public AppHandle {
 public:
  struct Event {
    std::string via;  // "window" or "app"
    std::string name;
    nlohmann::ordered_json payload;
  };

  bool window = true;
  int exit_code = -1;

  bool has_overlay_window() const override { return window; }
  bool emit_via_window(std::string_view event, const nlohmann::ordered_json& payload) override {
    return record("window", event, payload);
  }
  bool emit_via_app(std::string_view event, const nlohmann::ordered_json& payload) override {
    return record("app", event, payload);
  }
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  void exit(int code) override { exit_code = code; }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can iterate over it while other threads keep recording.
    return events_;
  }

 private:
  bool record(std::string via, std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(via), std::string(event), payload});
    return true;
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace norvane
