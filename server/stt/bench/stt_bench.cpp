// Accuracy and speed of the local speech service's engine and session on recordings:
// word error rate, real-time factor (one stream, and two streams at once), and in audio time
// how long after the first word the first interim result goes out and how long after the last
// word the final with speech_final does. Then ROUNDS rounds of the whole list, each in another
// order, two streams at once on the engine's pooled decoders: the word error rate of each round
// shows whether the words depend on which streams came before.
// Usage: stt_bench LIST [ENDPOINTING_MS [ROUNDS]]
// where LIST has one "path<TAB>reference words" line per 16 kHz mono s16le recording.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "pocketsphinx_engine.h"
#include "session.h"
#include "stream_run.h"
#include "wer.h"

using namespace norvane::stt;
using namespace norvane::stt::bench;

namespace {

struct Item {
  std::string path;
  std::string group;  // the file name up to its first '-' or '.': librivox, flite, goforward
  std::vector<std::string> ref;
  std::vector<uint8_t> pcm;
};

StreamOutcome run(SpeechEngine& engine, const std::vector<uint8_t>& pcm, uint32_t endpointing) {
  return run_stream(bench_options(endpointing), engine.open(), pcm);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stt_bench LIST [ENDPOINTING_MS]\n";
    return 2;
  }
  const uint32_t endpointing = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 900;
  std::vector<Item> items;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(0, tab);
    const std::string name = path.substr(path.rfind('/') + 1);
    Item it{
        path, name.substr(0, name.find_first_of("-.")), normalized_words(line.substr(tab + 1)), {}};
    it.pcm = read_pcm(it.path);
    it.pcm.resize(it.pcm.size() + 16000 * 2 * 2);  // room for the end of speech to be heard
    items.push_back(std::move(it));
  }
  auto engine = make_pocketsphinx_engine({}, {}, 2);

  std::size_t errors = 0, ref_words = 0;
  double audio = 0, wall = 0;
  std::vector<double> interim, finals;
  std::printf("%-48s %5s %6s %8s %8s\n", "recording", "WER", "RTF", "interim", "final");
  for (const auto& it : items) {
    const auto o = run(*engine, it.pcm, endpointing);
    const auto e = word_errors(it.ref, normalized_words(o.text)).errors();
    errors += e;
    ref_words += it.ref.size();
    const double secs = static_cast<double>(it.pcm.size()) / 32000;
    audio += secs;
    wall += o.wall_s;
    if (o.first_interim_delay >= 0) interim.push_back(o.first_interim_delay);
    if (o.final_delay >= 0) finals.push_back(o.final_delay);
    std::string name = it.path.substr(it.path.rfind('/') + 1);
    std::printf("%-48s %5.2f %6.3f %8.2f %8.2f   %s\n", name.c_str(),
                static_cast<double>(e) / static_cast<double>(it.ref.size()), o.wall_s / secs,
                o.first_interim_delay, o.final_delay, o.text.c_str());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) {
    return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf("\nall: WER %.3f (%zu/%zu words), RTF one stream %.3f\n",
              static_cast<double>(errors) / static_cast<double>(ref_words), errors, ref_words,
              wall / audio);
  std::printf("first interim after the first word starts: median %.2f s, worst %.2f s\n",
              median(interim), worst(interim));
  std::printf(
      "speech_final after the last word ends (endpointing %u ms): median %.2f s, worst %.2f s\n",
      endpointing, median(finals), worst(finals));

  // Two streams at once (pin the process to one core with taskset to measure per core).
  const auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] {
    for (const auto& it : items) run(*engine, it.pcm, endpointing);
  });
  for (const auto& it : items) run(*engine, it.pcm, endpointing);
  other.join();
  const double both = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("two streams at once: RTF per stream %.3f (wall %.1f s for 2 x %.1f s of audio)\n",
              both / audio, both, audio);

  const int rounds = argc > 3 ? std::stoi(argv[3]) : 0;
  std::map<std::string, std::vector<double>> wer_rounds;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(round)));
    std::vector<std::size_t> errs(items.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t k; (k = next++) < order.size();) {
        const auto& it = items[order[k]];
        errs[order[k]] =
            word_errors(it.ref, normalized_words(run(*engine, it.pcm, endpointing).text)).errors();
      }
    };
    const auto r0 = std::chrono::steady_clock::now();
    std::thread second(worker);
    worker();
    second.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    std::map<std::string, std::pair<std::size_t, std::size_t>> by_group;  // errors, words
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (const auto& g : {items[i].group, std::string("all")}) {
        by_group[g].first += errs[i];
        by_group[g].second += items[i].ref.size();
      }
    }
    std::printf("round %d:", round);
    for (const auto& [g, ew] : by_group) {
      const double wer = static_cast<double>(ew.first) / static_cast<double>(ew.second);
      wer_rounds[g].push_back(wer);
      std::printf(" %s WER %.3f (%zu/%zu)", g.c_str(), wer, ew.first, ew.second);
    }
    std::printf(", RTF per stream %.3f\n", 2 * secs / audio);
  }
  for (const auto& [g, v] : wer_rounds) {
    std::printf("%s WER over %d rounds: %.3f to %.3f\n", g.c_str(), rounds,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  }
}
