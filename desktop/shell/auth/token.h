#pragma once
// The access token as the program sees it: the cached copy in AuthState first, the Secret
// Service item behind it. The auth lock covers only the cached text.

#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "common/result.h"

namespace norvane {

// The cached token; else the stored one, which then becomes the cached one; else nothing.
Result<std::optional<std::string>> current_access_token(AuthState& auth);

// Trims white space at both ends ("Empty access token" when nothing is left), stores the token,
// then caches it. A failed store leaves the cache as it was.
Status store_access_token_value(AuthState& auth, const std::string& token);

}  // namespace norvane
