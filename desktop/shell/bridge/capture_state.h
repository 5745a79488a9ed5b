#pragma once
// The capture state shared by the capture commands and the emit operations.

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norvane {

struct CaptureStatus {
  bool running = false;
  std::optional<std::string> error;

  // Members in this order: "running", then "error" (null when there is none).
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["running"] = running;
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return j;
  }
};

struct CaptureInner {
  bool running = false;
  std::optional<std::string> error;
};

// One lock around `CaptureInner`, held only for a field update ("capture lock").
class CaptureState {
 public:
  CaptureStatus status() const {
    std::lock_guard lock(mu_);
    return {inner_.running, inner_.error};
  }
  template <typename Fn>
  auto update(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(inner_);
  }

 private:
  mutable std::mutex mu_;
  CaptureInner inner_;
};

}  // namespace norvane
