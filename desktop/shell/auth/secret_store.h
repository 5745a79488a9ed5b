#pragma once
// The persistent copy of secrets: items of the desktop's Secret Service (libsecret), under the
// schema "com.norvane.app" with the attributes service = "com.norvane.app" and account.
// Failures carry the Secret Service's own description, never the secret.

#include <optional>
#include <string>

#include "common/result.h"

namespace norvane {

// The only account the program uses.
inline constexpr char kAccessTokenAccount[] = "access_token";

// The stored text, or nothing when there is no item.
// Errors: "Keychain init failed: {}", "Keychain read failed: {}".
Result<std::optional<std::string>> read_secret(const std::string& account);

// Creates or replaces the item. Errors: "Keychain init failed: {}", "Keychain write failed: {}".
Status store_secret(const std::string& account, const std::string& value);

// Removes the item; a missing item counts as removed.
// Errors: "Keychain init failed: {}", "Keychain delete failed: {}".
Status clear_secret(const std::string& account);

}  // namespace norvane
