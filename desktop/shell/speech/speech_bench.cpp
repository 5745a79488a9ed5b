// Costs on the path of one utterance: applying one service message, and one audio chunk from
// the channel to the service.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <time.h>

#include <thread>

#include "speech/deepgram.h"
#include "speech/segmentation.h"
#include "speech/testing/fake_stt_service.h"

namespace norvane {
namespace {

// Emits go nowhere, so only segmentation and the payload building are measured.
class NullAppHandle : public AppHandle {
 public:
  bool has_overlay_window() const override { return true; }
  bool emit_via_window(std::string_view, const nlohmann::ordered_json&) override { return true; }
  bool emit_via_app(std::string_view, const nlohmann::ordered_json&) override { return true; }
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
};

// Logging at the program's level (info) into a sink that drops the text after formatting.
void quiet_logging() {
  auto logger =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

// A Results message as the service sends it: nine words with timings, metadata, extra members.
std::string typical_results(bool is_final, bool speech_final) {
  nlohmann::json words = nlohmann::json::array();
  const char* text[] = {"yeah", "so", "my", "credit", "card", "number", "is", "two", "two"};
  double t = 0.32;
  for (const char* w : text) {
    words.push_back({{"word", w}, {"start", t}, {"end", t + 0.24}, {"confidence", 0.99}});
    t += 0.32;
  }
  return nlohmann::json{
      {"type", "Results"},
      {"channel_index", {0, 1}},
      {"duration", 3.2},
      {"start", 0.0},
      {"is_final", is_final},
      {"speech_final", speech_final},
      {"channel",
       {{"alternatives",
         {{{"transcript", "yeah so my credit card number is two two"},
           {"confidence", 0.96},
           {"words", words}}}}}},
      {"metadata",
       {{"request_id", "52cc0efe-fa77-4aa7-b79c-0dda09de2f14"},
        {"model_info",
         {{"name", "2-general-nova"}, {"version", "2024-01-18.26916"}, {"arch", "nova-2"}}},
        {"model_uuid", "c0d1a568-ce81-4fea-97e7-bd45cb1fdf3c"}}},
      {"from_finalize", false}}
      .dump();
}

// Interim, final, interim, final with end of speech: the usual rhythm of one utterance.
void BM_HandleMessageResults(benchmark::State& state) {
  quiet_logging();
  NullAppHandle app;
  UtteranceBuffer buffer;
  const std::string messages[] = {typical_results(false, false), typical_results(true, false),
                                  typical_results(false, false), typical_results(true, true)};
  size_t i = 0;
  for (auto _ : state) {
    handle_message(app, "candidate", buffer, messages[i++ & 3]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleMessageResults);

double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One stream of `kChunks` chunks of 100 ms audio to the test service on loopback; the time is
// divided by the chunks, so the connection set-up is spread over them. The service runs on this
// machine too, so its reading is part of the figure; the CPU column is the whole process's.
void BM_AudioChunkSendPath(benchmark::State& state) {
  quiet_logging();
  const bool tls = state.range(0) != 0;
  constexpr int kChunks = 2000;
  static const std::string dir = testing::make_temp_dir();
  static const auto pki = testing::make_test_pki(dir);
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  testing::FakeSttOptions options;
  options.tls = tls;
  options.cert_file = pki.cert_file;
  options.key_file = pki.key_file;
  options.record_audio = false;
  testing::FakeSttService service(options);
  ::setenv("DEEPGRAM_URL", service.url().c_str(), 1);
  NullAppHandle app;
  CaptureState capture;
  const AudioChannel::Chunk chunk(3200, 0x5a);
  size_t streams = 0;
  double client_cpu_s = 0;  // the stream's own thread: connection, sends, reads
  for (auto _ : state) {
    auto audio = std::make_shared<AudioChannel>();
    std::thread stream([&] {
      const double start = thread_cpu_s();
      run_deepgram(app, capture, "candidate", "bench-key", audio);
      client_cpu_s += thread_cpu_s() - start;
    });
    for (int i = 0; i < kChunks; ++i) audio->push(chunk);
    audio->close();
    stream.join();
    service.wait_sessions_ended(++streams);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["client_cpu_per_chunk_us"] =
      client_cpu_s * 1e6 / static_cast<double>(state.iterations() * kChunks);
  state.counters["per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChunks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AudioChunkSendPath)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("tls")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
