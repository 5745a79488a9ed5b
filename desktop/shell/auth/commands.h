#pragma once
// The four sign-in commands of the bridge.

#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "common/result.h"

namespace norvane {

Status login(AuthState& auth);
Status logout(AuthState& auth);
Result<std::optional<std::string>> get_access_token(AuthState& auth);
Status set_access_token(AuthState& auth, const std::string& token);

}  // namespace norvane
