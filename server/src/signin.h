#pragma once
// The browser sign-in: which redirect addresses a code may be sent to, and the page itself.

#include <string>
#include <string_view>

namespace norvane::server {

// Only plain-HTTP addresses on this machine (127.0.0.1, [::1], localhost) with an explicit
// path or none, no user info and no fragment: a code must never leave the machine.
bool is_loopback_redirect(std::string_view uri);

// `redirect_uri` with the code (and state, when given) added to its query.
std::string redirect_with_code(const std::string& redirect_uri, const std::string& code,
                               const std::string& state);

std::string url_encode(std::string_view s);
std::string html_escape(std::string_view s);

struct SigninPage {
  std::string redirect_uri, state, username, error;
};
std::string render_signin_page(const SigninPage& page);
std::string render_signin_refusal(std::string_view message);

}  // namespace norvane::server
