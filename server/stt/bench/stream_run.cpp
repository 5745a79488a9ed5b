/*
 * Plays a recording through one StreamSession in chunks, as a live client would, and reads the
 * JSON messages that come back. It collects the final transcripts and timings: thread CPU and wall
 * time, the largest CPU of any single call that produced a final, and how far the first interim
 * and the speech-final trail the first and last word. bench_options and read_pcm supply its
 * options and audio. All timing is taken on the calling thread, so a run must stay on one thread.
 */
#include "stream_run.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace norvane::stt::bench {
namespace {

// Counts only this thread's CPU time, so other workers running in parallel do not inflate a clip's
// figures.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

ListenOptions bench_options(uint32_t endpointing_ms) {
  ListenOptions o;
  o.interim_results = true;
  o.punctuate = true;
  o.endpointing_ms = endpointing_ms;
  return o;
}

// Reads the file's raw bytes, and gives an empty vector when it cannot be opened.
std::vector<uint8_t> read_pcm(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

StreamOutcome run_stream(const ListenOptions& options, std::unique_ptr<Recognizer> recognizer,
                         const std::vector<uint8_t>& pcm) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_seconds();
  StreamSession s(options, std::move(recognizer), "bench");
  StreamOutcome out;
  // -1 marks a moment not yet seen.
  double first_interim_at = -1, first_word = -1, final_at = -1, last_word = -1;
  // A final that CloseStream brings out is not an end of speech the client waited for.
  auto take = [&](const std::vector<Outgoing>& msgs, bool closing, double cpu) {
    for (const auto& m : msgs) {
      if (m.close) continue;
      const auto j = nlohmann::json::parse(m.text);
      if (j.value("type", "") != "Results") continue;
      const auto& alt = j["channel"]["alternatives"][0];
      if (alt["words"].empty()) continue;
      const bool is_final = j["is_final"].get<bool>();
      if (first_interim_at < 0 && !is_final) first_interim_at = s.audio_seconds();
      if (!is_final) continue;
      // cpu is the time of the one call that produced these messages, so final_cpu_s keeps the
      // slowest such call.
      out.final_cpu_s = std::max(out.final_cpu_s, cpu);
      if (first_word < 0) first_word = alt["words"][0]["start"];
      last_word = alt["words"].back()["end"];
      out.text += (out.text.empty() ? "" : " ") + alt["transcript"].get<std::string>();
      if (!closing && j["speech_final"].get<bool>()) final_at = s.audio_seconds();
    }
  };
  // 3200 bytes is 1600 two-byte samples: 0.1 s at 16 kHz.
  for (std::size_t i = 0; i < pcm.size(); i += 3200) {
    const double c0 = thread_cpu_seconds();
    auto msgs = s.on_audio(std::span(pcm.data() + i, std::min<std::size_t>(3200, pcm.size() - i)));
    take(msgs, false, thread_cpu_seconds() - c0);
  }
  const double c0 = thread_cpu_seconds();
  // CloseStream brings out what the session still holds, with closing set so it cannot count as a
  // speech-final.
  auto msgs = s.on_text(R"({"type":"CloseStream"})");
  take(msgs, true, thread_cpu_seconds() - c0);
  out.cpu_s = thread_cpu_seconds() - cpu0;
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Each delay is set only when both of its ends were seen, and otherwise keeps the StreamOutcome
  // default.
  if (first_interim_at >= 0 && first_word >= 0)
    out.first_interim_delay = first_interim_at - first_word;
  if (final_at >= 0 && last_word >= 0) out.final_delay = final_at - last_word;
  return out;
}

}  // namespace norvane::stt::bench
