#pragma once
// The cached access token under one lock ("auth lock"), held only to read or write the text:
// never across a Secret Service call or a request.

#include <mutex>
#include <optional>
#include <string>

namespace norvane {

class AuthState {
 public:
  std::optional<std::string> cached_token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void set_cached_token(std::optional<std::string> token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
};

}  // namespace norvane
