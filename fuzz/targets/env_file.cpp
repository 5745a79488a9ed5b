// Environment files: any text through the dotenv grammar.
#include <cstdint>
#include <string_view>

#include "common/env_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = norvane::parse_dotenv(text);
  for (const auto& [name, value] : file.assignments) {
    // Like python-dotenv, a quoted name may hold any byte but the quote; setenv then refuses
    // names with '=' and stops at a NUL, which harms nothing (the environment still wins).
    FUZZ_CHECK(!name.empty());
    (void)value;
  }
  return 0;
}
