#include "auth/commands.h"

namespace norvane {

namespace {
// Until the sign-in code is wired in, the commands fail honestly instead of pretending.
const char kUnavailable[] = "Sign-in is not available in this build yet.";
}  // namespace

Status login(AuthState&) { return Error{kUnavailable}; }
Status logout(AuthState&) { return Error{kUnavailable}; }
Result<std::optional<std::string>> get_access_token(AuthState& auth) { return auth.cached_token(); }
Status set_access_token(AuthState&, const std::string&) { return Error{kUnavailable}; }

}  // namespace norvane
