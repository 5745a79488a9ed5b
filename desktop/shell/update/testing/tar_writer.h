#pragma once
// Builds .tar.gz archives in memory with any entry names, including the hostile ones the
// unpacker must refuse.

#include <cstdint>
#include <string>
#include <vector>

namespace norvane::update::testing {

struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo } kind = kFile;
  std::string path;
  std::string content;  // file content, or the link target
  int mode = 0644;
};

std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries);

// The smallest install directory the updater accepts, with `version` in bin/norvane.
std::vector<TarEntry> install_tree(const std::string& version);

}  // namespace norvane::update::testing
