#pragma once
// Where the browser reached the web app: over https behind a TLS proxy, or plain http. The web
// sign-in's callback and the cookies' names and flags follow it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"

namespace norvane::server {

// "scheme://host[:port]" of a --public-url value (http or https, no path, query or user
// part), lower case; nothing when it is not such an address.
std::optional<std::string> parse_public_url(std::string_view text);
// The host of a parsed public URL, without port or brackets.
std::string public_url_host(const std::string& url);

// Over https: the public URL says so; without one, a trusted proxy forwarded
// "X-Forwarded-Proto: https" or the browser's Origin is https with this Host.
bool reached_over_https(const http::Request& req, const std::string& public_url);
// The origin the browser used: the public URL when set, else the scheme above and the Host.
std::string site_origin(const http::Request& req, const std::string& public_url);

// The web app's session cookie: "__Host-" bound to this exact origin and https when it can be.
std::string session_cookie_name(bool https);
// Every value a request's cookies give `name`.
std::vector<std::string> cookie_values(const http::Request& req, std::string_view name);

// The web app's session cookie of a request under either name.
struct SessionCookie {
  std::string value;         // empty when none, or when refused
  bool conflicting = false;  // more than one: another page on this host may have planted one
};
SessionCookie session_cookie_of(const http::Request& req);

}  // namespace norvane::server
