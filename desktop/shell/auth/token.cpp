/*
 * Resolves the access token by trying the in-memory AuthState copy before the secret store, and
 * saves a new token to the store before copying it into AuthState.
 */
#include "auth/token.h"

#include "auth/secret_store.h"
#include "common/unicode_text.h"

namespace norvane {

Result<std::optional<std::string>> current_access_token(AuthState& auth) {
  if (auto cached = auth.cached_token()) return cached;
  auto stored = read_secret(kAccessTokenAccount);
  if (!stored) return Error{stored.error()};
  // A lookup that finds nothing leaves the cache empty, so the next call asks the store again.
  if (stored.value()) auth.set_cached_token(stored.value());
  return stored;
}

Status store_access_token_value(AuthState& auth, const std::string& token) {
  std::string trimmed(trim_unicode(token));
  if (trimmed.empty()) return Error{"Empty access token"};
  if (auto stored = store_secret(kAccessTokenAccount, trimmed); !stored) return stored;
  auth.set_cached_token(std::move(trimmed));
  return ok_status();
}

}  // namespace norvane
