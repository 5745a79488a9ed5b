/*
 * Reduces an address to its lower-case origin and uses that origin to decide where the webview may
 * go. The program's origin, the development origin when one is given, and about:blank load in
 * place. Other http, https and mailto addresses go to the system browser, and anything else is
 * refused. An address without a valid scheme has no origin and is refused.
 */
#include "app/web_policy.h"

#include "common/ascii.h"

#include <algorithm>
#include <cctype>

namespace norvane {

namespace {

// Returns the text before the first colon only when it is non-empty and made of letters, digits,
// '+', '-' or '.', so "mailto:hr@x" gives "mailto" while ":x" or "a b:c" give empty.
std::string_view scheme_of(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : uri.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return uri.substr(0, colon);
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const std::string scheme = ascii_lower(scheme_of(uri));
  if (scheme.empty() || uri.substr(scheme.size(), 3) != "://") return {};
  std::string_view authority = uri.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information never names the host: "norvane://localhost@elsewhere" is "elsewhere".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string host = ascii_lower(authority);
  if (host.empty()) return {};
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443")))
    host.erase(host.rfind(':'));
  return scheme + "://" + host;
}

bool is_trusted_origin(std::string_view uri, const std::optional<std::string>& dev_origin) {
  const std::string origin = origin_of(uri);
  if (origin.empty()) return false;
  // The development address is reduced the same way, so its path and query do not count but its
  // port does.
  return origin == kAppOrigin || (dev_origin && origin == origin_of(*dev_origin));
}

Navigation decide_navigation(std::string_view uri, const std::optional<std::string>& dev_origin) {
  if (is_trusted_origin(uri, dev_origin) || uri == "about:blank") return Navigation::kAllow;
  const std::string scheme = ascii_lower(scheme_of(uri));
  if (scheme == "http" || scheme == "https" || scheme == "mailto")
    return Navigation::kOpenInBrowser;
  return Navigation::kRefuse;
}

}  // namespace norvane
