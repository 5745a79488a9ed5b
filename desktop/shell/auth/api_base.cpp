#include "auth/api_base.h"

#include <cstdlib>
#include <optional>

#include "common/unicode_text.h"

#ifndef NORVANE_API_BASE_DEFAULT
#error "NORVANE_API_BASE_DEFAULT is set by the build"
#endif

namespace norvane {

namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  // A value failing is_valid_utf8 counts as unset, so the next choice is tried.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string api_base() {
  auto chosen = unicode_env("VITE_API_BASE_URL");
  if (!chosen) chosen = unicode_env("API_BASE_URL");
  std::string base = chosen.value_or(NORVANE_API_BASE_DEFAULT);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace norvane
