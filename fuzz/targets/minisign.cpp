// minisign public keys and signatures as text (file, Base64 or bare line), and verification of
// a fuzzed signature over fuzzed data with a fixed key: a forged signature must never verify.
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "update/minisign.h"

namespace {
// A key whose secret half was thrown away after signing the seeds over data that is not in the
// corpus: the seeds reach the signature check itself, yet nothing may pass it.
constexpr std::string_view kKey = "RWSONB98t5WhanI0xj+MbWoIfirHj38GxkbQNB3nmXVt5vE0l8y4ETPO";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane::update;
  FuzzedDataProvider in(data, size);
  const std::string sig_text = in.ConsumeRandomLengthString(1024);
  const std::string key_text = in.ConsumeRandomLengthString(512);
  const std::vector<uint8_t> payload = in.ConsumeRemainingBytes<uint8_t>();

  (void)parse_public_key(key_text);
  if (const auto sig = parse_signature(sig_text)) (void)sig.value().trusted_comment.size();
  const auto key = parse_public_key(kKey);
  FUZZ_CHECK(key.ok());
  FUZZ_CHECK(!verify_minisign(key.value(), sig_text, payload));
  return 0;
}
