#include "common/own_environment.h"

#include <cstdlib>

namespace norvane {
namespace {

std::vector<std::string>& names() {
  static std::vector<std::string> set;
  return set;
}

}  // namespace

void set_own_webkit_environment() {
  // WebKit's system memory monitor reads /proc every 1 to 5 s and wakes the page's process with
  // each reading: most of an idle panel's CPU. The page is one small document, and each web
  // process still checks its own footprint against WebKit's memory limit.
  static constexpr const char* kSettings[][2] = {{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"}};
  for (const auto& [name, value] : kSettings) {
    if (std::getenv(name) != nullptr) continue;
    ::setenv(name, value, 0);
    names().emplace_back(name);
  }
}

const std::vector<std::string>& own_environment_names() {
  return names();
}

}  // namespace norvane
