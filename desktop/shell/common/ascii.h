#pragma once
// Lower-casing for protocol tokens (schemes, host names), which are ASCII by definition.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace norvane {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace norvane
