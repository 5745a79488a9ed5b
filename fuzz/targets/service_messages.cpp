// The speech service's text messages (separated by 0x1E in an input) through the message parser
// and segmentation for one role, then the end of the stream. Every event reaching the page must
// serialise, and whatever the parser accepts must be UTF-8.
#include <cstdint>
#include <string>

#include "bridge/fake_app_handle.h"
#include "fuzz_support.h"
#include "speech/segmentation.h"
#include "speech/service_message.h"

namespace {

uint64_t g_now = 0;
uint64_t fake_clock() {
  return g_now += 250;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvane::fuzz::quiet_logs();
  norvane::set_speech_clock(fake_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane;
  g_now = 1'000'000;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  FakeAppHandle app;
  UtteranceBuffer buffer;
  const std::string role = size % 2 ? "interviewer" : "candidate";
  while (true) {
    const auto cut = rest.find('\x1e');
    const auto message = rest.substr(0, cut);
    if (const auto m = parse_service_message(message)) {
      FUZZ_CHECK(fuzz::valid_utf8(m->type));
      FUZZ_CHECK(fuzz::valid_utf8(m->transcript));
    }
    handle_message(app, role, buffer, message);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  flush_on_close(app, role, buffer);
  for (const auto& e : app.events()) {
    (void)e.payload.dump();
    if (e.name == "transcript" && e.payload.value("is_final", false)) {
      FUZZ_CHECK(!e.payload.value("text", std::string()).empty());
    }
  }
  return 0;
}
