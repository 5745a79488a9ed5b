#pragma once
// What the webview may show and whom the bridge answers: only the program's own origin (and the
// development server in a development build). Other web addresses open in the system browser.

#include <optional>
#include <string>
#include <string_view>

namespace norvane {

inline constexpr std::string_view kAppOrigin = "norvane://localhost";

// Sent with every file of the program's own origin. The page's own policy (a meta tag written
// when the front-end is built, which knows the backend's address) limits what it loads and whom
// it calls; a meta tag cannot forbid framing, so this header does, and it keeps scripts and
// plug-ins to the page's own files even before that tag is read.
inline constexpr const char* kServedPagePolicy =
    "frame-ancestors 'none'; script-src 'self'; object-src 'none'; base-uri 'none'";

// "scheme://host[:port]" with scheme and host in lower case and a default port dropped; empty
// when `uri` has no authority.
std::string origin_of(std::string_view uri);

// True for the program's own origin, or the development server's when one is given.
bool is_trusted_origin(std::string_view uri, const std::optional<std::string>& dev_origin);

enum class Navigation { kAllow, kOpenInBrowser, kRefuse };

Navigation decide_navigation(std::string_view uri, const std::optional<std::string>& dev_origin);

}  // namespace norvane
