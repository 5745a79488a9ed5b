#include "auth/commands.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "auth/api_base.h"
#include "auth/oauth_listener.h"
#include "auth/secret_store.h"
#include "auth/sign_in_steps.h"
#include "auth/token.h"

namespace norvane {

namespace {

HttpRequest backend_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = kConnectLimit;
  request.total_timeout = kRequestLimit;
  return request;
}

// Sends one request whose answer must parse into a text member; the two failure texts tell a
// request that could not be completed from an answer that could not be read.
Result<std::string> fetch_member(HttpClient& http, const HttpRequest& request,
                                 Result<std::string> (*parse)(std::string_view),
                                 const char* request_failed, const char* answer_invalid) {
  auto response = http.send(request);
  if (!response) return Error{fmt::format(fmt::runtime(request_failed), response.error())};
  if (response.value().body_error) {
    return Error{fmt::format(fmt::runtime(answer_invalid), *response.value().body_error)};
  }
  auto member = parse(response.value().body);
  if (!member) return Error{fmt::format(fmt::runtime(answer_invalid), member.error())};
  return member;
}

Status failed(const std::string& message) {
  spdlog::info("auth: sign-in failed: {}", message);
  return Error{message};
}

}  // namespace

Status login(AuthState& auth) {
  CurlHttpClient http;
  DesktopBrowserOpener browser;
  return login(auth, SignInDeps{http, browser});
}

Status login(AuthState& auth, const SignInDeps& deps) {
  const std::string redirect = redirect_address(kCallbackPort);
  const std::string base = api_base();
  auto secrets = new_sign_in_secrets();
  if (!secrets) return failed(fmt::format("Could not start sign-in: {}", secrets.error()));
  const SignInSecrets& keys = secrets.value();

  auto authorize = fetch_member(
      deps.http,
      backend_request("GET", authorize_url_request(base, redirect, keys.state,
                                                   code_challenge_s256(keys.code_verifier))),
      parse_authorize_url_response, "Failed to fetch authorize URL: {}",
      "Invalid authorize URL response: {}");
  if (!authorize) return failed(authorize.error());

  // Bound before the browser opens so the callback finds it waiting. When the port cannot be
  // had the browser stays closed: whoever holds the port would receive the code.
  auto listener = OAuthListener::start(kCallbackPort, keys.state);
  if (!listener) return failed(listener.error());

  const std::string& url = authorize.value();
  Status opened =
      is_web_address(url) ? deps.browser.open(url) : Status(Error{"not an http or https address"});
  if (!opened) return failed(fmt::format("Could not open browser: {}", opened.error()));

  spdlog::info("auth: waiting for the browser on {}", redirect);
  auto code = listener.value()->wait_for_code(deps.callback_wait);
  if (!code) return failed(code.error());

  HttpRequest exchange = backend_request("POST", base + "/auth/callback");
  exchange.headers = {"Content-Type: application/json"};
  exchange.body = token_exchange_body(code.value(), redirect, keys.code_verifier);
  auto token = fetch_member(deps.http, exchange, parse_token_response, "Token exchange failed: {}",
                            "Invalid token response: {}");
  if (!token) return failed(token.error());

  // Kept as received: the backend's token is not trimmed or judged here.
  if (auto stored = store_secret(kAccessTokenAccount, token.value()); !stored) {
    return failed(stored.error());
  }
  auth.set_cached_token(std::move(token).value());
  spdlog::info("auth: signed in");
  return ok_status();
}

Status logout(AuthState& auth) {
  CurlHttpClient http;
  return logout(auth, http);
}

Status logout(AuthState& auth, HttpClient& http) {
  std::optional<std::string> token = auth.cached_token();
  if (!token) {
    auto stored = read_secret(kAccessTokenAccount);
    if (!stored) return Error{stored.error()};
    token = std::move(stored).value();
  }

  HttpRequest request = backend_request("POST", api_base() + "/auth/logout");
  request.total_timeout = kLogoutRequestLimit;
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  // The backend's answer does not matter: the local sign-out happens either way.
  (void)http.send(request);

  if (auto cleared = clear_secret(kAccessTokenAccount); !cleared) return cleared;
  auth.set_cached_token(std::nullopt);
  spdlog::info("auth: signed out");
  return ok_status();
}

Result<std::optional<std::string>> get_access_token(AuthState& auth) {
  return current_access_token(auth);
}

Status set_access_token(AuthState& auth, const std::string& token) {
  return store_access_token_value(auth, token);
}

}  // namespace norvane
