#pragma once
// Passwords, random secrets and the one-way hashes under which secrets are stored.

#include <string>
#include <string_view>

namespace norvane::server {

// Must run once before any other function here (libsodium's own initialisation).
void init_crypto();

enum class PasswordCost {
  kInteractive,  // libsodium's interactive limits (64 MiB): every stored password
  kMinimal,      // tests that create users by the dozen; verifying reads the cost from the hash
};

// Argon2id string in libsodium's self-describing format.
std::string hash_password(std::string_view password,
                          PasswordCost cost = PasswordCost::kInteractive);
bool verify_password(const std::string& stored_hash, std::string_view password);

// URL-safe random text carrying `bytes` random bytes.
std::string random_token(size_t bytes = 32);
// A password that is easy to type and carries about 100 bits.
std::string random_password();
// Hex digest under which a token, code or key is stored; the secret itself never is.
std::string secret_digest(std::string_view secret);
// Short random hex id for rows (preps, sessions, turns).
std::string random_id(std::string_view prefix);

// BASE64URL(SHA-256(verifier)) without padding: the S256 proof key of a browser sign-in.
std::string pkce_s256(std::string_view verifier);
// Equality in a time that does not depend on where two texts of the same length differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace norvane::server
