#pragma once
// The pure steps of the browser sign-in: the addresses and bodies it sends, and how it reads the
// browser's callback and the backend's answers. No sockets here, so each step is tested directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvane {

// The loopback port the browser is sent back to. Fixed: the backend registers this address.
inline constexpr std::uint16_t kCallbackPort = 8742;

// "http://127.0.0.1:{port}/callback": the same text in the authorize request, for the listener
// and in the token exchange.
std::string redirect_address(std::uint16_t port);

// Percent-encodes a query value: everything except letters, digits and "-._~".
std::string encode_query_value(std::string_view value);

// Each well-formed %XX becomes its byte; "+" stays "+"; a malformed "%" stays as it is.
std::string percent_decode(std::string_view text);

// The path of the redirect address: the only one the callback listener answers.
inline constexpr std::string_view kCallbackPath = "/callback";

// What one sign-in attempt keeps to itself: the proof key verifier, sent only with the code
// exchange, so a code caught by another program is worth nothing; and the state the callback
// must bring back, so a code from another sign-in is not taken. Both are 32 random bytes in
// base64url (43 characters).
struct SignInSecrets {
  std::string code_verifier;
  std::string state;
};
Result<SignInSecrets> new_sign_in_secrets();

// BASE64URL(SHA-256(verifier)) without padding (the S256 method).
std::string code_challenge_s256(std::string_view verifier);

// "{base}/auth/authorize-url?redirect_uri={…}&state={…}&code_challenge={…}
// &code_challenge_method=S256", every value encoded.
std::string authorize_url_request(std::string_view base, std::string_view redirect,
                                  std::string_view state, std::string_view code_challenge);

// The compact exchange body: {"code":…,"redirect_uri":…,"code_verifier":…}, in that order.
std::string token_exchange_body(std::string_view code, std::string_view redirect,
                                std::string_view code_verifier);

// The code of the browser's callback, from the raw request target (path and query): the first
// "code=" part of the text between the first and a second "?", percent-decoded. A code whose
// bytes are not UTF-8 is the empty text. No such part: no code.
std::optional<std::string> code_from_callback_target(std::string_view target);

// How the callback listener takes one request.
struct CallbackVerdict {
  enum Kind {
    kCallback,     // GET /callback with our state: answered with the signed-in page, ends the wait
    kNotFound,     // another path (the site icon, for one): 404
    kWrongMethod,  // /callback by another method: 405
    kWrongState,   // /callback without our state, maybe another sign-in's code: 400
  } kind;
  std::optional<std::string> code;  // kCallback only; none when the callback carried no code
};
CallbackVerdict judge_callback(std::string_view method, std::string_view target,
                               std::string_view expected_state);

// The "url" member of the authorize answer; the error is a description for the failure text.
Result<std::string> parse_authorize_url_response(std::string_view body);

// The "access_token" member of the exchange answer. The description never quotes the body,
// which may hold a token.
Result<std::string> parse_token_response(std::string_view body);

// True for http:// and https:// addresses: the only ones handed to the desktop's URL opener, so
// a backend answer cannot launch a local file or another scheme's handler.
bool is_web_address(std::string_view url);

}  // namespace norvane
