#include "auth/sign_in_steps.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/unicode_text.h"

namespace norvane {

namespace {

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
    return Error{fmt::format("error decoding response body: invalid JSON at byte {}", e.byte)};
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double is out_of_range, not parse_error.
    return Error{"error decoding response body: number out of range"};
  }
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

std::string authorize_url_request(std::string_view base, std::string_view redirect) {
  return fmt::format("{}/auth/authorize-url?redirect_uri={}", base, encode_query_value(redirect));
}

std::string token_exchange_body(std::string_view code, std::string_view redirect) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["redirect_uri"] = redirect;
  // The code comes from the browser's address bar: never let a stray byte throw here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> code_from_callback_target(std::string_view target) {
  const auto first = target.find('?');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(first + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.starts_with("code=")) {
      std::string code = percent_decode(part.substr(5));
      if (!is_valid_utf8(code)) code.clear();
      return code;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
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
