// Attack driver: starts a norvane-server executable on a free loopback port, runs one attack on
// it for a while, and prints the server's resident memory and how /healthz answered meanwhile
// (a new connection every 100 ms; no answer within 5 s counts as none).
//
//   norvane-server-attack --server PATH --attack header-flood|slow-clients|speech-flood|none
//                         [--seconds 20]
//
// header-flood: 8 connections each send one header line that never ends, reconnecting when
// closed. slow-clients: 64 connections each send one header line every 2 s, reconnecting when
// closed. speech-flood: 2,000 connections to the speech port from 32 loopback addresses, each
// half an upgrade request, checked every second and reopened when closed. none: the same
// measurement without an attack. Also printed: the server's CPU time and log lines meanwhile.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/raw_http.h"
#include "../tests/server_process.h"
#include "connection_table.h"

namespace {

using namespace norvane::server::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHead = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";

void header_flood(int port, const std::atomic<bool>& done) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const std::string filler(64 * 1024, 'a');
      while (!done) {
        try {
          RawConnection c(port);
          if (!c.send(kHead + "X-Flood: ")) continue;
          while (!done && c.send(filler)) {
          }
        } catch (const std::exception&) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

void slow_clients(int port, const std::atomic<bool>& done) {
  std::vector<std::unique_ptr<RawConnection>> conns(64);
  for (int line = 0; !done; ++line) {
    for (auto& c : conns) {
      try {
        std::string piece = "X-Slow-" + std::to_string(line) + ": 1\r\n";
        if (!c || !c->send(piece)) {
          c = std::make_unique<RawConnection>(port);
          c->send(kHead);
        }
      } catch (const std::exception&) {
        c.reset();
      }
    }
    for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
  }
}

void speech_flood(int port, const std::atomic<bool>& done) {
  const std::string half = "GET /v1/listen?encoding=linear16 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<std::unique_ptr<RawConnection>> conns(2000);
  while (!done) {
    const auto round = Clock::now();
    for (std::size_t i = 0; i < conns.size() && !done; ++i) {
      auto& c = conns[i];
      if (c && !c->closed_by_peer(0ms)) continue;
      try {
        c = std::make_unique<RawConnection>(port, "127.0.0." + std::to_string(2 + i % 32));
        c->send(half);
      } catch (const std::exception&) {
        c.reset();
      }
    }
    std::this_thread::sleep_until(round + 1s);
  }
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stol(f);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, attack;
  int seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    if (a == "--attack") attack = argv[i + 1];
    if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (server.empty() || (attack != "header-flood" && attack != "slow-clients" &&
                         attack != "speech-flood" && attack != "none")) {
    std::fprintf(stderr,
                 "usage: norvane-server-attack --server PATH "
                 "--attack header-flood|slow-clients|speech-flood|none [--seconds 20]\n");
    return 2;
  }
  // Thousands of connections: this driver needs more files than the usual soft limit.
  norvane::net::raise_open_files_limit();
  StartedServer s(server, {}, attack == "speech-flood");
  long rss_before = s.process->rss_kib();
  const auto log_lines = [&s] {
    return std::count(s.process->err_text.begin(), s.process->err_text.end(), '\n');
  };
  const long lines_before = log_lines();
  const double cpu_before = cpu_seconds(s.process->pid());
  std::atomic<bool> done = false;
  std::thread attacker([&] {
    if (attack == "header-flood") header_flood(s.port, done);
    if (attack == "slow-clients") slow_clients(s.port, done);
    if (attack == "speech-flood") speech_flood(s.speech_port, done);
  });

  long rss_peak = rss_before;
  std::vector<double> answered_ms;
  int asked = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    ++asked;
    if (request_status(s.port, kHead + "\r\n", 5s) == 200) {
      answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    rss_peak = std::max(rss_peak, s.process->rss_kib());
    std::this_thread::sleep_until(t0 + 100ms);
  }
  const double cpu = cpu_seconds(s.process->pid()) - cpu_before;
  done = true;
  attacker.join();
  s.process->stop(SIGTERM);
  // Less the two lines of stopping.
  const long lines = std::max(0L, log_lines() - lines_before - 2);
  long over_1s =
      std::count_if(answered_ms.begin(), answered_ms.end(), [](double ms) { return ms > 1000; });
  std::printf(
      "%s, %d s: server RSS %.1f MB before, peak %.1f MB; /healthz answered %zu of %d "
      "(%ld after more than 1 s), median %.2f ms, p99 %.2f ms, max %.2f ms; server CPU %.1f %% "
      "of a core, %ld log lines\n",
      attack.c_str(), seconds, static_cast<double>(rss_before) / 1024,
      static_cast<double>(rss_peak) / 1024, answered_ms.size(), asked, over_1s,
      percentile(answered_ms, 0.5), percentile(answered_ms, 0.99),
      answered_ms.empty() ? 0 : *std::max_element(answered_ms.begin(), answered_ms.end()),
      100 * cpu / seconds, lines);
  return 0;
}
