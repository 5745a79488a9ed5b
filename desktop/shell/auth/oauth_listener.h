#pragma once
// The HTTP listener on 127.0.0.1 that receives the browser's sign-in callback: it answers every
// request, and ends at the one callback that carries this sign-in's state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace norvane {

// The page the browser shows after the callback, whether or not it carried a code.
inline constexpr char kSignedInPage[] = "Signed in. You can close this tab and return to Norvane.";
// The answer to a callback that does not carry the waiting sign-in's state.
inline constexpr char kForeignCallbackPage[] =
    "This sign-in was not started here, or it has already ended. Start the sign-in again from "
    "the Norvane panel.";

class OAuthListener {
 public:
  // Binds 127.0.0.1:port exclusively and starts accepting on a thread of its own, so a callback
  // that arrives before `wait_for_code` is kept. Only GET /callback with `state` is the
  // callback; any other request gets a 404, 405 or 400 answer and changes nothing. Error:
  // "Could not start OAuth loopback server: {}".
  static Result<std::unique_ptr<OAuthListener>> start(std::uint16_t port, std::string state);

  // Waits up to `limit` for the callback, which is answered with the signed-in page, closes,
  // and returns its code. Errors: "OAuth callback timed out", "Missing authorization code".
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
Result<std::string> wait_for_oauth_code(std::uint16_t port, std::string state,
                                        std::chrono::milliseconds limit);

}  // namespace norvane
