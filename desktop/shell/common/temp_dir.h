#pragma once
// A fresh folder under the system's temporary folder, removed with its contents at the end of
// the scope. For tests.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace norvane {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace norvane
