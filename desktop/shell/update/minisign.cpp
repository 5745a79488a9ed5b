/*
 * Parses minisign key and signature files into fixed-size fields and verifies data with libsodium.
 * Both parsers accept the file text or its Base64: file_text tells them apart by the leading
 * "untrusted comment:", lines splits the text, and each field's decoded length is checked exactly
 * before bytes are copied out. verify_minisign ties them together: parse, compare key ids, check
 * the data signature, then the global signature over signature and trusted comment, giving back
 * that comment only when both hold.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "update/texts.h"

namespace norvane::update {

namespace {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // libsodium declares its buffers non-null; an empty vector has no data pointer.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // The input length bounds the decoded length, so the buffer is large enough; it is shrunk to the
  // real length afterwards.
  std::vector<std::uint8_t> out(text.size());
  size_t len = 0;
  // No characters are ignored and no end pointer is taken, so whitespace or anything else outside
  // the alphabet fails the decode.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A trailing newline adds no empty last line, and a CR before each LF is dropped, so CRLF files
// split like LF ones.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file's text: given as is, or Base64 of it.
std::optional<std::string> file_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  std::string key_line(text);
  // A bare key line is Base64 of 42 bytes (2 algorithm bytes, an 8-byte key id, a 32-byte key),
  // exactly 56 characters; any other length is taken as the file or its Base64.
  if (text.size() != 56) {
    auto file = file_text(text);
    if (!file) return Error{"not Base64"};
    auto ls = lines(*file);
    if (ls.size() < 2 || !ls[0].starts_with(kUntrusted))
      return Error{"not a minisign public key file"};
    key_line = trim(ls[1]);
  }
  auto raw = base64_decode(key_line);
  if (!raw) return Error{"the key line is not Base64"};
  if (raw->size() != 42) return Error{"the key has the wrong length"};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error{"unsupported key algorithm"};
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

Result<Signature> parse_signature(std::string_view text) {
  auto file = file_text(text);
  if (!file) return Error{"not Base64"};
  auto ls = lines(*file);
  // Line order is fixed: untrusted comment, signature, trusted comment, global signature; later
  // lines are ignored.
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return Error{"not a minisign signature file"};
  auto sig = base64_decode(trim(ls[1]));
  // 74 bytes: 2 algorithm bytes, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return Error{"the signature line is malformed"};
  auto global = base64_decode(trim(ls[3]));
  if (!global || global->size() != 64) return Error{"the global signature is malformed"};
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else {
    return Error{"unsupported signature algorithm"};
  }
  std::copy(sig->begin() + 2, sig->begin() + 10, s.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), s.signature.begin());
  // Kept verbatim after the label, with no trimming, because the global signature covers these
  // exact bytes.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

Status verify_signature(const PublicKey& key, const Signature& sig,
                        std::span<const std::uint8_t> data) {
  if (sodium_init() < 0) return Error{kSignatureMismatch};
  if (sig.key_id != key.key_id) return Error{kOtherKey};
  int signed_ok;
  if (sig.prehashed) {
    // crypto_generichash is BLAKE2b; at its 64-byte maximum output it gives the BLAKE2b-512 digest
    // that "ED" signatures sign.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    signed_ok =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    signed_ok =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (signed_ok != 0) return Error{kSignatureMismatch};
  // The global signature signs the 64 signature bytes followed by the trusted comment text, with
  // no separator.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Error{kSignatureMismatch};
  return ok_status();
}

Result<std::string> verify_minisign(const PublicKey& key, std::string_view signature_text,
                                    std::span<const std::uint8_t> data) {
  auto sig = parse_signature(signature_text);
  if (!sig) return Error{fmt::format(kUndecodableSignature, sig.error())};
  if (auto s = verify_signature(key, sig.value(), data); !s) return Error{s.error()};
  return std::move(sig.value().trusted_comment);
}

}  // namespace norvane::update
