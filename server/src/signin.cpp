#include "signin.h"

#include <cctype>

namespace norvane::server {

bool is_loopback_redirect(std::string_view uri) {
  constexpr std::string_view scheme = "http://";
  if (!uri.starts_with(scheme) || uri.size() > 512) return false;
  for (unsigned char c : uri) {
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '@' || c == '\\') return false;
  }
  std::string_view rest = uri.substr(scheme.size());
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!port.empty() && (value == 0 || value > 65535)) return false;
  return end == std::string_view::npos || rest[end] == '/' || rest[end] == '?';
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string redirect_with_code(const std::string& redirect_uri, const std::string& code,
                               const std::string& state) {
  std::string out = redirect_uri;
  out += redirect_uri.find('?') == std::string::npos ? '?' : '&';
  out += "code=" + url_encode(code);
  if (!state.empty()) out += "&state=" + url_encode(state);
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in to Norvane</title>
<style>
  body { font: 16px/1.5 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #16181d; }
  main { max-width: 22rem; margin: 4rem auto; padding: 2rem; background: #fff;
         border-radius: 12px; box-shadow: 0 2px 12px #0002; }
  h1 { font-size: 1.4rem; margin: 0 0 1rem; }
  label { display: block; margin: 1rem 0 .25rem; font-weight: 600; }
  input { width: 100%; box-sizing: border-box; padding: .6rem; font: inherit;
          border: 1px solid #8a8f98; border-radius: 8px; }
  input:focus, button:focus { outline: 3px solid #2563eb; outline-offset: 2px; }
  button { margin-top: 1.5rem; width: 100%; padding: .7rem; font: inherit; font-weight: 600;
           color: #fff; background: #1d4ed8; border: 0; border-radius: 8px; cursor: pointer; }
  .error { color: #8b1111; background: #fde8e8; border: 1px solid #f5b5b5; padding: .6rem;
           border-radius: 8px; }
  @media (prefers-color-scheme: dark) {
    body { background: #15171c; color: #eceef2; }
    main { background: #1f232b; }
    input { background: #15171c; color: #eceef2; }
    .error { color: #fecaca; background: #3b1212; border-color: #7f1d1d; }
  }
</style>
</head>
<body>
<main>
)";

constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

}  // namespace

std::string render_signin_page(const SigninPage& page) {
  std::string out(kHead);
  out += "<h1>Sign in to Norvane</h1>\n";
  if (!page.error.empty()) {
    out += "<p class=\"error\" role=\"alert\" id=\"signin-error\">" + html_escape(page.error) +
           "</p>\n";
  }
  out += "<form method=\"post\" action=\"/auth/login\"";
  if (!page.error.empty()) out += " aria-describedby=\"signin-error\"";
  out += ">\n";
  out += "<input type=\"hidden\" name=\"redirect_uri\" value=\"" + html_escape(page.redirect_uri) +
         "\">\n";
  if (!page.state.empty()) {
    out += "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(page.state) + "\">\n";
  }
  out +=
      "<label for=\"username\">Username</label>\n"
      "<input id=\"username\" name=\"username\" autocomplete=\"username\" required autofocus"
      " value=\"" +
      html_escape(page.username) +
      "\">\n"
      "<label for=\"password\">Password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\""
      " autocomplete=\"current-password\" required>\n"
      "<button type=\"submit\">Sign in</button>\n"
      "</form>\n";
  out += kFoot;
  return out;
}

std::string render_signin_refusal(std::string_view message) {
  std::string out(kHead);
  out += "<h1>Sign in to Norvane</h1>\n<p class=\"error\" role=\"alert\">" + html_escape(message) +
         "</p>\n";
  out += kFoot;
  return out;
}

}  // namespace norvane::server
