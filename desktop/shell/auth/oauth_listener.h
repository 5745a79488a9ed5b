#pragma once
// The one-shot HTTP listener on 127.0.0.1 that receives the browser's sign-in callback.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace norvane {

// The page the browser shows after the callback, whether or not it carried a code.
inline constexpr char kSignedInPage[] = "Signed in. You can close this tab and return to Norvane.";

class OAuthListener {
 public:
  // Binds 127.0.0.1:port exclusively and starts accepting on a thread of its own, so a callback
  // that arrives before `wait_for_code` is kept. Error: "Could not start OAuth loopback server:
  // {}".
  static Result<std::unique_ptr<OAuthListener>> start(std::uint16_t port);

  // Waits up to `limit` for the first request (any method, any path), answers it with the
  // signed-in page, closes, and returns the request's code. Errors: "OAuth callback timed out",
  // "Missing authorization code".
  Result<std::string> wait_for_code(std::chrono::milliseconds limit);

  // Stops accepting and releases the port; idempotent. Also run on destruction, so every way
  // out of a sign-in attempt closes the listener.
  void close();

  ~OAuthListener();
  OAuthListener(const OAuthListener&) = delete;
  OAuthListener& operator=(const OAuthListener&) = delete;

 private:
  struct Impl;
  explicit OAuthListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// start, then wait_for_code.
Result<std::string> wait_for_oauth_code(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace norvane
