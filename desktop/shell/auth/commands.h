#pragma once
// The four sign-in commands of the bridge.

#include <chrono>
#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "auth/browser.h"
#include "auth/http_client.h"
#include "common/result.h"

namespace norvane {

// How long a sign-in waits for the browser's callback. Five minutes leave room for typing a
// password and a second factor; past that the attempt is abandoned and the port released.
inline constexpr std::chrono::minutes kCallbackWaitLimit{5};

// Backend request limits: 10 s to connect, 30 s for an authorize or exchange request, and 10 s
// for the sign-out request, whose answer is ignored and which must not hold up signing out.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::chrono::seconds kLogoutRequestLimit{10};

// What the browser sign-in uses from outside; tests hand in their own browser.
struct SignInDeps {
  HttpClient& http;
  BrowserOpener& browser;
  std::chrono::milliseconds callback_wait = kCallbackWaitLimit;
};

// Browser sign-in through the backend; on success the token is stored and cached.
Status login(AuthState& auth);
Status login(AuthState& auth, const SignInDeps& deps);

// Tells the backend (outcome ignored), then removes the stored token and clears the cache.
Status logout(AuthState& auth);
Status logout(AuthState& auth, HttpClient& http);

Result<std::optional<std::string>> get_access_token(AuthState& auth);
Status set_access_token(AuthState& auth, const std::string& token);

}  // namespace norvane
