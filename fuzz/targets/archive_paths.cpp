// Archive entry paths and link targets as an update archive may carry them (libarchive hands
// them over as C strings, so a NUL inside cannot occur there). An accepted path
// stays below the unpack root and is already in its cleaned form.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/archive_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane::update;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (const auto clean = safe_entry_path(path)) {
    const std::string& p = clean.value();
    FUZZ_CHECK(p.empty() || p.front() != '/');
    size_t start = 0;
    while (start <= p.size()) {
      const auto end = std::min(p.find('/', start), p.size());
      FUZZ_CHECK(p.substr(start, end - start) != "..");
      start = end + 1;
    }
    if (!p.empty()) {
      const auto again = safe_entry_path(p);
      FUZZ_CHECK(again.ok() && again.value() == p);
    }
  }
  if (check_link_target(path)) {
    FUZZ_CHECK(!path.empty() && path.front() != '/');
  }
  return 0;
}
