// The capture helper's standard output: bytes re-split into lines, decoded, parsed and
// dispatched. Besides the sanitizers it checks that every event reaching the page serialises
// (valid UTF-8) and that how the bytes are cut into reads changes nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/fake_app_handle.h"
#include "fuzz_support.h"
#include "sidecar/helper_reader.h"

namespace {

using namespace norvane;

struct Seen {
  std::vector<std::string> events;
  std::vector<AudioChannel::Chunk> audio;
  bool operator==(const Seen&) const = default;
};

Seen run(std::string_view bytes, size_t step) {
  FakeAppHandle app;
  CaptureState capture;
  auto audio = std::make_shared<AudioChannel>();
  {
    HelperReader reader(app, capture, "candidate", audio);
    for (size_t i = 0; i < bytes.size(); i += step) reader.on_stdout(bytes.substr(i, step));
    reader.on_stderr(bytes.substr(0, step));
    reader.on_exit(Terminated{0, std::nullopt});
  }
  Seen seen;
  // dump() throws on text that is not UTF-8: the page could not receive such an event.
  for (const auto& e : app.events())
    seen.events.push_back(e.via + " " + e.name + " " + e.payload.dump());
  AudioChannel::Chunk c;
  while (audio->try_pop(c) == AudioChannel::Pop::chunk) seen.audio.push_back(c);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Seen whole = run(bytes, bytes.size() + 1);
  // The read size follows from the input, so each input is replayed the same way.
  const Seen split = run(bytes, 1 + size % 13);
  FUZZ_CHECK(whole == split);
  return 0;
}
