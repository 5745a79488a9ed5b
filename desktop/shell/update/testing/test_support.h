#pragma once
// Test helpers: files, and key pairs made by Debian's minisign.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace norvane::update::testing {

using norvane::TempDir;

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
std::vector<std::uint8_t> bytes_of(std::string_view s);

// Runs a shell command line; returns its exit status.
int run(const std::string& command);
// Quotes one shell word.
std::string sh_quote(const std::string& s);

// A minisign key pair generated without a password in `dir`.
struct KeyPair {
  std::filesystem::path public_file, secret_file;
  std::string public_base64() const;  // the 152-character form of the build setting
};
KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name);

// Signs `file` with minisign (prehashed, or legacy with `legacy`); returns the signature file's
// text.
std::string sign_file(const KeyPair& key, const std::filesystem::path& file, bool legacy = false,
                      const std::string& trusted_comment = "norvane test");

std::string base64(std::string_view text);

// Every path under `root` with its type and content, to show a tree unchanged.
std::string tree_snapshot(const std::filesystem::path& root);

}  // namespace norvane::update::testing
