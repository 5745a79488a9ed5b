/*
 * Finds the speech service key: a DEEPGRAM_API_KEY that is not blank wins, and otherwise the
 * backend's /live/stt-credentials endpoint is asked with a bearer token. That token is the trimmed
 * one the caller passes, or else the auth state's current one, and it is stored back into the auth
 * state before the request goes out. The answer is checked in a fixed order: transport failure,
 * non-2xx status, unreadable body, JSON shape, then blank key. Each of these gives its own error
 * text for the UI, and status_with_reason builds the status part of the non-2xx message.
 */
#include "capture/speech_key.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "auth/api_base.h"
#include "auth/http_client.h"
#include "auth/token.h"
#include "bridge/args.h"
#include "common/unicode_text.h"
#include "sidecar/helper_reader.h"

namespace norvane {

namespace {

// Surrounding whitespace is dropped, and a value that trims to nothing counts as unset, so the
// backend is asked instead.
std::optional<std::string> env_key() {
  const char* v = std::getenv("DEEPGRAM_API_KEY");
  if (!v) return std::nullopt;
  const auto key = trim_unicode(v);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Only this fixed set of codes has a phrase; any other code gives nullptr, which
// status_with_reason turns into a placeholder.
const char* reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    default:
      return nullptr;
  }
}

// Every failure becomes a text the UI shows; for example, {"api_key":7} gives "invalid type:
// integer `7`, expected a string". Fields other than api_key are ignored.
Result<std::string> api_key_from(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  if (!j.is_object()) {
    return Error{
        fmt::format("invalid type: {}, expected struct SttCredentials", describe_json_value(j))};
  }
  const auto it = j.find("api_key");
  if (it == j.end()) return Error{"missing field `api_key`"};
  if (!it->is_string()) {
    return Error{fmt::format("invalid type: {}, expected a string", describe_json_value(*it))};
  }
  return it->get<std::string>();
}

}  // namespace

std::string status_with_reason(long status) {
  const char* reason = reason_phrase(status);
  // For example, 403 gives "403 Forbidden" and 418 gives "418 <unknown status code>".
  return reason ? fmt::format("{} {}", status, reason)
                : fmt::format("{} <unknown status code>", status);
}

Result<std::string> resolve_deepgram_key(AuthState& auth, std::optional<std::string> access_token) {
  if (auto key = env_key()) return std::move(*key);

  std::string token;
  // A passed token that trims to nothing is treated as no token, so the auth state's current one
  // is used.
  if (access_token && !trim_unicode(*access_token).empty()) {
    token = std::string(trim_unicode(*access_token));
  } else {
    auto current = current_access_token(auth);
    // Both a failed lookup and an absent token end here, before any request is made.
    if (!current || !current.value()) return Error{"Sign in to enable transcription."};
    token = *current.value();
  }
  // The native side keeps the token the page is using; a failed store changes nothing here.
  (void)store_access_token_value(auth, token);

  const std::string base = api_base();
  HttpRequest request;
  request.method = "GET";
  request.url = base + "/live/stt-credentials";
  // The client has no diagnostics of its own, so the bearer token reaches no log.
  request.headers = {"Authorization: Bearer " + token};
  CurlHttpClient client;
  auto sent = client.send(request);
  if (!sent) {
    return Error{fmt::format("Could not reach API for speech credentials: {}", sent.error())};
  }
  const auto& response = sent.value();
  // An unreadable body counts as empty; undecodable bytes must not reach the page as such.
  const std::string body =
      response.body_error ? std::string() : Utf8Decoder().decode(response.body);
  // The status is checked before the body error, so a non-2xx answer carries its trimmed text; for
  // example, 403 with "denied\n" gives "Speech credentials unavailable (403 Forbidden). denied".
  if (response.status < 200 || response.status > 299) {
    return Error{fmt::format("Speech credentials unavailable ({}). {}",
                             status_with_reason(response.status), trim_unicode(body))};
  }
  if (response.body_error) {
    return Error{fmt::format("Invalid speech credentials response: {}", *response.body_error)};
  }
  // Parsing reads the raw body; the decoded copy above only feeds the status error.
  auto key = api_key_from(response.body);
  if (!key) return Error{fmt::format("Invalid speech credentials response: {}", key.error())};
  // A key made only of whitespace is rejected rather than returned empty.
  const auto trimmed = trim_unicode(key.value());
  if (trimmed.empty()) return Error{"Server returned an empty speech API key."};
  // Only the base URL is logged, not the token or the key.
  spdlog::info("Deepgram key loaded from {}/live/stt-credentials", base);
  return std::string(trimmed);
}

}  // namespace norvane
