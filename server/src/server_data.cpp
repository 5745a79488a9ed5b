#include "server_data.h"

#include <stdexcept>
#include <string>

namespace norvane::server {

std::string_view server_data(std::string_view name) {
  for (const auto& f : server_data_files()) {
    if (f.path.size() == name.size() + 1 && f.path.ends_with(name))
      return {reinterpret_cast<const char*>(f.data), f.size};
  }
  throw std::logic_error("no data file " + std::string(name) + " in the build");
}

}  // namespace norvane::server
