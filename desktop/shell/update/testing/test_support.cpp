/*
 * Helpers shared by the update tests and the benchmark: plain file reads and writes, a shell
 * runner with word quoting, Base64 through libsodium, and key generation and signing done by
 * running the minisign command-line tool and reading back its files. tree_snapshot renders a
 * directory as sorted text lines, so two trees can be compared as strings.
 */
#include "update/testing/test_support.h"

#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvane::update::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file yields an empty string, because the stream simply fails.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view content) {
  // Parent directories are created first, and an existing file is truncated.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal yields -1 rather than an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string base64(std::string_view text) {
  // The encoded length includes the terminating NUL; for 3 input bytes it is 4 + 1 = 5, and the
  // resize below keeps 4.
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string KeyPair::public_base64() const {
  return base64(read_file(public_file));
}

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  // The keys go to <name>.pub and <name>.key in dir.
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  const std::string cmd = "minisign -G -W -p " + sh_quote(k.public_file) + " -s " +
                          sh_quote(k.secret_file) + " >/dev/null 2>&1";
  if (run(cmd) != 0) throw std::runtime_error("minisign -G failed");
  return k;
}

std::string sign_file(const KeyPair& key, const fs::path& file, bool legacy,
                      const std::string& trusted_comment) {
  // The signature goes beside the file with .minisig appended and is overwritten on each call.
  const fs::path sig = file.string() + ".minisig";
  const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                          sh_quote(key.secret_file) + " -m " + sh_quote(file) + " -x " +
                          sh_quote(sig) + " -t " + sh_quote(trusted_comment) + " >/dev/null 2>&1";
  if (run(cmd) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::string tree_snapshot(const fs::path& root) {
  std::set<std::string> rows;
  // symlink_status makes a dangling symlink at root count as present.
  if (!fs::exists(fs::symlink_status(root))) return "(absent)";
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const auto st = fs::symlink_status(it->path());
    std::ostringstream row;
    row << rel.string() << ' ';
    // Links are not followed; the row shows their target.
    if (fs::is_symlink(st))
      row << "-> " << fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      row << "dir";
    else
      row << "file " << read_file(it->path());
    // The std::set sorts the rows, so the result does not depend on directory iteration order.
    rows.insert(row.str());
  }
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

}  // namespace norvane::update::testing
