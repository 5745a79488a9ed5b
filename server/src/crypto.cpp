/*
 * Wraps libsodium for the server's secrets: Argon2id password hashing and checking, random tokens,
 * passwords and row ids, an unkeyed BLAKE2b digest for storing secrets, the PKCE S256 proof and
 * constant-time comparison. Each function stands alone, but init_crypto must succeed before any of
 * the others is called.
 */
#include "crypto.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace norvane::server {

void init_crypto() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string hash_password(std::string_view password, PasswordCost cost) {
  char out[crypto_pwhash_STRBYTES];
  bool minimal = cost == PasswordCost::kMinimal;
  if (crypto_pwhash_str(
          out, password.data(), password.size(),
          minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
          minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  // crypto_pwhash_str writes a nul-terminated string, so the conversion stops at the terminator.
  return out;
}

bool verify_password(const std::string& stored_hash, std::string_view password) {
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

namespace {

std::string base64url(const unsigned char* raw, size_t size) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating nul, so the buffer is one longer than the text, and
  // the resize trims it back.
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw, size, variant);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

std::string random_token(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string out = base64url(raw.data(), raw.size());
  // Wipes the raw bytes so only the encoded copy stays in memory.
  sodium_memzero(raw.data(), raw.size());
  return out;
}

std::string random_password() {
  // No look-alike characters (0/O, 1/l/I), grouped for reading aloud or copying by hand.
  static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string out;
  // Twenty characters from a 32-letter alphabet carry 5 bits each, 100 in all; dashes go before
  // characters 5, 10 and 15, giving "xxxxx-xxxxx-xxxxx-xxxxx".
  for (int i = 0; i < 20; ++i) {
    if (i > 0 && i % 5 == 0) out += '-';
    out += alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
  }
  return out;
}

std::string secret_digest(std::string_view secret) {
  unsigned char digest[32];
  // A 32-byte digest becomes 64 hex characters; the extra byte of hex holds the nul.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string random_id(std::string_view prefix) {
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  // Eight random bytes become 16 hex characters after the prefix.
  return std::string(prefix) + hex;
}

std::string pkce_s256(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64url(digest, sizeof digest);
}

bool same_secret(std::string_view a, std::string_view b) {
  // Only the bytes are compared in constant time; a length mismatch returns at once.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norvane::server
