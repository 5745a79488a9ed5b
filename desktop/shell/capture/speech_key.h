#pragma once
// The speech service key: the developer's own from the environment, else one the backend issues
// for the signed-in user. Never cached, never logged.

#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "common/result.h"

namespace norvane {

// DEEPGRAM_API_KEY when set and not blank; otherwise GET {api_base}/live/stt-credentials with the
// passed token (when not blank) or the current one. Errors carry the texts the UI shows.
Result<std::string> resolve_deepgram_key(AuthState& auth, std::optional<std::string> access_token);

// "403 Forbidden": the status code and its standard reason phrase.
std::string status_with_reason(long status);

}  // namespace norvane
