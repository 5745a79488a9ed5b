/*
 * Builds the texts a proof-key browser sign-in sends and reads the texts that come back, using
 * libsodium for randomness, SHA-256 and base64url, and nlohmann::json for bodies.
 * new_sign_in_secrets makes the verifier and state, code_challenge_s256 derives the challenge from
 * the verifier, and authorize_url_request and token_exchange_body carry them out, each value
 * escaped by encode_query_value or by JSON. On the way back, judge_callback and
 * code_from_callback_target share query_value and percent_decode, and both parse_ functions share
 * text_member. No state is kept between calls except libsodium's own initialisation.
 */
#include "auth/sign_in_steps.h"

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/unicode_text.h"

namespace norvane {

namespace {

// The value of one hex digit of either case, or -1, which percent_decode takes as a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one text member of a backend answer. Descriptions name the member only: the body may
// carry a token, so no fragment of it is ever quoted.
Result<std::string> text_member(std::string_view body, const char* name) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte is the parser's position: an empty body and one starting with "<" both report byte 1.
    return Error{fmt::format("error decoding response body: invalid JSON at byte {}", e.byte)};
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double is out_of_range, not parse_error.
    return Error{"error decoding response body: number out of range"};
  }
  // A non-object such as ["url"] is reported as missing the field, not as a wrong type.
  if (!doc.is_object() || !doc.contains(name)) {
    return Error{fmt::format("error decoding response body: missing field `{}`", name)};
  }
  const auto& member = doc[name];
  if (!member.is_string()) {
    return Error{fmt::format(
        "error decoding response body: invalid type for field `{}`, expected a string", name)};
  }
  return member.get<std::string>();
}

std::string base64url(const unsigned char* raw, std::size_t size) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // encoded_len counts the terminating NUL, so 32 bytes give a 44-byte buffer holding 43
  // characters; the resize drops the NUL.
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw, size, variant);
  out.resize(out.find('\0'));
  return out;
}

std::string random_base64url(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string out = base64url(raw.data(), raw.size());
  // The raw random bytes are wiped once encoded, so only the text form outlives the call.
  sodium_memzero(raw.data(), raw.size());
  return out;
}

// The first part of the target's query piece (the text between the first and a second "?")
// that begins with "{name}=", the rest of it percent-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto first = target.find('?');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(first + 1);
  // Cutting at a second "?" means in "code=abc?code=zzz" only "code=abc" is searched.
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Requiring more than the name plus "=" right after it skips "xcode=1" and a bare "code", yet
    // "code=" matches with the empty value.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return percent_decode(part.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    // Empty parts from "&&" simply advance to the next part.
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string redirect_address(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/callback", port);
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The i + 2 < size test makes sure both digits exist; a trailing "%4", a lone "%" or "%zz" is
    // copied unchanged. For example "%2F" gives 2*16+15 = 47, the byte "/".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<SignInSecrets> new_sign_in_secrets() {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return Error{"no source of random numbers"};
  return SignInSecrets{random_base64url(32), random_base64url(32)};
}

std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  // The 32-byte digest encodes to 43 characters, the same length as the verifier.
  return base64url(digest, sizeof digest);
}

std::string authorize_url_request(std::string_view base, std::string_view redirect,
                                  std::string_view state, std::string_view code_challenge) {
  return fmt::format(
      "{}/auth/authorize-url?redirect_uri={}&state={}&code_challenge={}"
      "&code_challenge_method=S256",
      base, encode_query_value(redirect), encode_query_value(state),
      encode_query_value(code_challenge));
}

std::string token_exchange_body(std::string_view code, std::string_view redirect,
                                std::string_view code_verifier) {
  // ordered_json keeps insertion order, so the body always reads code, redirect_uri,
  // code_verifier.
  nlohmann::ordered_json body;
  body["code"] = code;
  body["redirect_uri"] = redirect;
  body["code_verifier"] = code_verifier;
  // The code comes from the browser's address bar: never let a stray byte throw here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> code_from_callback_target(std::string_view target) {
  auto code = query_value(target, "code");
  // A code that is not UTF-8 stays present but empty, which keeps it apart from a callback with no
  // code at all.
  if (code && !is_valid_utf8(*code)) code->clear();
  return code;
}

CallbackVerdict judge_callback(std::string_view method, std::string_view target,
                               std::string_view expected_state) {
  // The path is checked before the method, so a POST elsewhere is a 404, not a 405; "/callback/"
  // does not match.
  if (target.substr(0, target.find('?')) != kCallbackPath) return {CallbackVerdict::kNotFound, {}};
  if (method != "GET") return {CallbackVerdict::kWrongMethod, {}};
  // Only the first state part counts, percent-decoded, so "Zq0%5F-9aB" matches "Zq0_-9aB". Lengths
  // are compared first because sodium_memcmp compares exactly the given count; an empty expected
  // state rejects every request.
  const auto state = query_value(target, "state");
  // Compared in constant time: the state is what tells our callback from a forged one.
  if (expected_state.empty() || !state || state->size() != expected_state.size() ||
      sodium_memcmp(state->data(), expected_state.data(), state->size()) != 0) {
    return {CallbackVerdict::kWrongState, {}};
  }
  return {CallbackVerdict::kCallback, code_from_callback_target(target)};
}

Result<std::string> parse_authorize_url_response(std::string_view body) {
  return text_member(body, "url");
}

Result<std::string> parse_token_response(std::string_view body) {
  return text_member(body, "access_token");
}

bool is_web_address(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3;
}

}  // namespace norvane
