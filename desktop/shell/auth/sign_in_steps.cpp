#include "auth/sign_in_steps.h"

#include <cctype>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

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

// Length of the white-space character (Unicode White_Space, UTF-8) at the start of `s`, or 0.
std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    if ((c & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t white_space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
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

bool is_utf8_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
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
      if (!is_utf8_text(code)) code.clear();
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
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3;
}

std::string trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace norvane
