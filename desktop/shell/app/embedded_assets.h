#pragma once
// The front-end's built files, compiled into the executable.

#include <cstddef>
#include <span>
#include <string_view>

namespace norvane {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;
  std::string_view etag;  // a prefix of the file's SHA-256
  const unsigned char* data;
  size_t size;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace norvane
