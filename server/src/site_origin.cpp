/*
 * Works out how the browser reached the server and which session cookie belongs to it. A
 * configured public URL, normalised by parse_public_url, decides alone. Without one, the scheme
 * comes from a trusted proxy's forwarded header or from an Origin header that matches the Host.
 * The scheme picks the cookie's name. session_cookie_of reads both names, so a request carrying
 * more than one value is flagged instead of being resolved by picking one.
 */
#include "site_origin.h"

#include <algorithm>
#include <cctype>

namespace norvane::server {
namespace {

constexpr std::string_view kSessionCookie = "norvane_session";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> parse_public_url(std::string_view text) {
  std::string url = lower(text);
  if (!url.empty() && url.back() == '/') url.pop_back();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = std::string_view(url).substr(scheme_end + 3);
  // Any '/', '?', '#', '@', space, tab or backslash after the scheme is refused, so no path,
  // query, fragment or user part gets in.
  if (authority.empty() || authority.find_first_of("/?#@ \t\\") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string host = public_url_host(url);
  if (host.empty()) return std::nullopt;
  // For a bracketed host, the port colon is searched for after the ']', which skips the colons
  // inside an IPv6 literal.
  const auto port_at = authority.find(':', authority.front() == '[' ? authority.find(']') : 0);
  if (port_at != std::string_view::npos) {
    const auto port = authority.substr(port_at + 1);
    // A trailing ':' with no digits, more than five digits or any non-digit is refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return url;
}

std::string public_url_host(const std::string& url) {
  std::string_view rest = url;
  rest.remove_prefix(rest.find("://") + 3);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool reached_over_https(const http::Request& req, const std::string& public_url) {
  if (!public_url.empty()) return public_url.rfind("https://", 0) == 0;
  // The forwarded scheme counts only from a trusted proxy and is compared case-insensitively.
  if (req.via_trusted_proxy && iequal(req.header("X-Forwarded-Proto"), "https")) return true;
  // A browser names the page's own https origin on its requests.
  const std::string host = req.header("Host");
  return !host.empty() && req.header("Origin") == "https://" + host;
}

std::string site_origin(const http::Request& req, const std::string& public_url) {
  if (!public_url.empty()) return public_url;
  return (reached_over_https(req, public_url) ? "https://" : "http://") + req.header("Host");
}

std::string session_cookie_name(bool https) {
  return https ? "__Host-" + std::string(kSessionCookie) : std::string(kSessionCookie);
}

std::vector<std::string> cookie_values(const http::Request& req, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [header, all] : req.headers) {
    if (!iequal(header, "Cookie")) continue;
    for (std::size_t pos = 0; pos < all.size();) {
      // Each ';'-separated part of every Cookie header is trimmed of spaces and tabs. The name
      // must then match exactly, case included, and be followed directly by '=': "a=1; b=2" gives
      // "2" for name "b".
      std::size_t end = std::min(all.find(';', pos), all.size());
      std::string_view part = std::string_view(all).substr(pos, end - pos);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      // A part that is just the name without '=' is ignored, while "b=" yields an empty value.
      if (part.size() > name.size() && part.substr(0, name.size()) == name &&
          part[name.size()] == '=') {
        out.emplace_back(part.substr(name.size() + 1));
      }
      pos = end + 1;
    }
  }
  return out;
}

SessionCookie session_cookie_of(const http::Request& req) {
  // Both the plain and the "__Host-" name are read whatever the scheme. Two values under either
  // name or both mark the cookie conflicting and leave its value empty.
  auto values = cookie_values(req, session_cookie_name(false));
  for (auto& v : cookie_values(req, session_cookie_name(true))) values.push_back(std::move(v));
  SessionCookie out;
  if (values.size() > 1) {
    out.conflicting = true;
  } else if (values.size() == 1) {
    out.value = std::move(values.front());
  }
  return out;
}

}  // namespace norvane::server
