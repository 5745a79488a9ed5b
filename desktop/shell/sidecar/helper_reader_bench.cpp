// Cost of the reader's own work per helper line: splitting, JSON, Base64 and the channel push
// for an audio line, and the level line beside it. The consumer drains the channel in the loop.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "bridge/fake_app_handle.h"
#include "sidecar/helper_reader.h"

namespace norvane {
namespace {

std::string audio_line(size_t bytes) {
  std::string pcm(bytes, '\x11');
  std::string b64(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pcm.data()),
                    pcm.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  return nlohmann::json{{"type", "audio"}, {"data", b64}}.dump() + "\n";
}

// Helper output arrives in chunks of whatever size the pipe gives: one line per chunk here.
void run_lines(benchmark::State& state, const std::string& line) {
  FakeAppHandle app;
  app.window = false;  // levels are then dropped at the emit, not recorded
  CaptureState capture;
  auto audio = std::make_shared<AudioChannel>();
  HelperReader reader(app, capture, "interviewer", audio);
  AudioChannel::Chunk chunk;
  for (auto _ : state) {
    reader.on_stdout(line);
    while (audio->try_pop(chunk) == AudioChannel::Pop::chunk) benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_AudioLine(benchmark::State& state) {
  run_lines(state, audio_line(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AudioLine)->Arg(1600)->Arg(3200);

void BM_LevelLine(benchmark::State& state) {
  run_lines(state, R"({"type":"level","message":"0.0421"})"
                   "\n");
}
BENCHMARK(BM_LevelLine);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
