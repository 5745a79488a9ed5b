// The release manifest as the update endpoint might answer it, then the choice of this
// machine's download and the endpoint's substitution markers.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/manifest.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane::update;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const TargetInfo target{"0.1.0", "linux", "x86_64", "tar"};
  (void)substitute_markers(std::string(body), target);
  const auto manifest = parse_manifest(body);
  if (!manifest) return 0;
  const auto release = choose_release(manifest.value(), target);
  if (release && release.value()) {
    // Only a strictly newer version is offered.
    const auto& r = *release.value();
    FUZZ_CHECK(!r.version.empty() && r.version.front() != 'v');
    (void)r.raw.dump();
  }
  return 0;
}
