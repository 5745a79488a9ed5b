// How long a second user waits for a stream while another opens biased streams with a prep of
// 1 MiB: the service on loopback with the real engine; user A opens `--streams` streams at once,
// then user B opens one. Prints the time to each upgrade's answer. See bench/README.md.
//
//   stt_fair_open [--streams 6] [--rounds 3]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../tests/upgrade_probe.h"
#include "pocketsphinx_engine.h"
#include "service.h"

namespace {

using namespace norvane::stt;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 6, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--streams") streams = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // What a 1 MiB prep of questions gives: one phrase a sentence.
  std::vector<BiasPhrase> big;
  for (std::size_t bytes = 0, n = 0; bytes < (1u << 20); ++n) {
    big.push_back({"what did you build for the payments team in quarter " + std::to_string(n), 1});
    bytes += big.back().text.size();
  }
  SpeechServiceOptions o;
  o.key_holder = [](std::string_view k) -> std::optional<std::string> { return std::string(k); };
  o.phrases_for = [&big](std::string_view key, std::string_view) {
    return key == "user-a" ? big : std::vector<BiasPhrase>{};
  };
  o.max_streams_per_holder = 0;
  o.idle_timeout_ms = 600'000;
  DecoderLimits limits;
  limits.max_in_use = streams + 2;
  SpeechService service(o, make_pocketsphinx_engine({}, limits));
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::future<double>> a;
    const auto t0 = Clock::now();
    for (int i = 0; i < streams; ++i) {
      a.push_back(std::async(std::launch::async, [&service] {
        const auto t = Clock::now();
        UpgradeProbe p(service.port(), "user-a");
        return p.status() == 101 ? ms_since(t) : -1.0;
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto tb = Clock::now();
    double b = 0;
    {
      UpgradeProbe p(service.port(), "user-b");
      b = p.status() == 101 ? ms_since(tb) : -1.0;
    }
    double a_max = 0;
    for (auto& f : a) a_max = std::max(a_max, f.get());
    std::printf(
        "round %d: user B's stream open %.0f ms; user A's %d biased opens all done in %.0f ms "
        "(slowest %.0f ms)\n",
        r + 1, b, streams, ms_since(t0), a_max);
  }
  return 0;
}
