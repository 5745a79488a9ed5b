// The browser's callback request target and the backend's sign-in answers, plus the percent
// coding the sign-in uses both ways.
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "auth/sign_in_steps.h"
#include "common/unicode_text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (const auto code = code_from_callback_target(raw)) {
    FUZZ_CHECK(code->empty() || is_valid_utf8(*code));
  }
  (void)percent_decode(raw);
  (void)is_web_address(raw);
  (void)trim_unicode(raw);
  if (const auto url = parse_authorize_url_response(raw)) (void)is_web_address(url.value());
  (void)parse_token_response(raw);

  // Any code survives the trip through the query and back.
  const std::string encoded = encode_query_value(raw);
  FUZZ_CHECK(percent_decode(encoded) == raw);
  const auto back = code_from_callback_target("/callback?code=" + encoded + "&state=x");
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == (is_valid_utf8(raw) ? std::string(raw) : std::string()));
  FUZZ_CHECK(is_valid_utf8(raw) == fuzz::valid_utf8(raw));
  return 0;
}
