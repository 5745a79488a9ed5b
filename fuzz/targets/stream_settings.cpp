// The speech settings read from the environment and the service address: numbers, the URL,
// and the key and model checks that guard the request line.
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "speech/stream_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane;
  FuzzedDataProvider in(data, size);
  const std::string number = in.ConsumeRandomLengthString(32);
  const std::string model = in.ConsumeRandomLengthString(64);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string url = in.ConsumeRemainingBytesAsString();

  if (const auto n = parse_u32_setting(number)) {
    // Accepted numbers are plain decimals that round-trip.
    const bool plus = !number.empty() && number.front() == '+';
    const std::string digits = number.substr(plus ? 1 : 0);
    FUZZ_CHECK(std::stoull(digits) == *n);
  }
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const std::string_view n(name);
    if (n == "DEEPGRAM_MODEL") return model;
    if (n == "DEEPGRAM_ENDPOINTING_MS" || n == "DEEPGRAM_UTTERANCE_END_MS") return number;
    return std::nullopt;
  };
  const auto settings = settings_for_role("interviewer", env);
  if (!request_problem(key, settings.model)) {
    // A request that may be sent: its query has no blank or control character that could end the
    // request line.
    const std::string query = build_listen_query(settings);
    for (const char ch : query) FUZZ_CHECK(static_cast<unsigned char>(ch) > 0x20 && ch != 0x7F);
  }
  if (const auto addr = parse_service_address(url)) {
    FUZZ_CHECK(!addr.value().host.empty());
    FUZZ_CHECK(addr.value().tls || is_loopback_host(addr.value().host));
  }
  return 0;
}
