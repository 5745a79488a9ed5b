#pragma once
// minisign public keys and signatures, verified with libsodium's Ed25519. Both signature forms
// are accepted: legacy "Ed" signs the file itself, prehashed "ED" signs its BLAKE2b-512 hash. The
// global signature over the signature and the trusted comment is checked as well, so a trusted
// comment cannot be swapped. Pure: no files, no sockets.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvane::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the public-key file's text, its Base64 (the 152-character build setting), or the bare
// key line. Fails with the reason.
Result<PublicKey> parse_public_key(std::string_view text);

// Accepts the signature file's text or its Base64 (as the manifest carries it). Fails with the
// reason.
Result<Signature> parse_signature(std::string_view text);

// Fails with "The signature was created with a different key than the one provided" or
// "The signature verification failed".
Status verify_signature(const PublicKey& key, const Signature& sig,
                        std::span<const std::uint8_t> data);

// Decodes the signature text and verifies `data`; gives the trusted comment, which the key has
// signed too. An undecodable signature fails with "The signature could not be decoded: {reason}".
Result<std::string> verify_minisign(const PublicKey& key, std::string_view signature_text,
                                    std::span<const std::uint8_t> data);

}  // namespace norvane::update
