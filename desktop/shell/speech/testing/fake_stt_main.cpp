// fake-stt-service: the test speech service as a program, for end-to-end tests.
//
//   fake-stt-service [--plain] [--cert FILE --key FILE] [--port N] [--script FILE]
//                    [--refuse STATUS] [--silent-upgrade]
//
//   --plain          serve ws:// instead of wss:// (clients accept that for loopback only)
//   --cert, --key    PEM server certificate chain and key (required without --plain); make a
//                    test CA and give it to the client with SSL_CERT_FILE
//   --port N         listen on 127.0.0.1:N (default: any free port)
//   --script FILE    a JSON array of actions run once enough audio has arrived:
//                    {"after_bytes": 3200, "kind": "text", "message": {...}, "in_flight": false}
//                    {"after_bytes": 0, "kind": "ping", "payload": "hb"}
//                    {"after_bytes": 6400, "kind": "close", "code": 1011, "payload": "reason"}
//                    {"after_bytes": 6400, "kind": "drop"}
//                    {"after_bytes": 6400, "kind": "silence"}  (no frame either way from then on)
//                    An "in_flight" text is sent only after the client's CloseStream and lost on
//                    a bare close frame, as with the real service.
//   --refuse STATUS  refuse every upgrade with STATUS (401: the service's JSON body, dg-error)
//   --silent-upgrade read each request, then never answer it
//
// Prints "listening <url>" on the first line of standard output once it accepts connections,
// then serves until SIGINT or SIGTERM. Before it exits it prints one JSON line per session:
// {"target": ..., "headers": {...}, "frames": [{"kind", "data", "code"}], "audio_bytes": N}
// (binary frame data is given as its length only).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/testing/fake_stt_service.h"

using norvane::testing::FakeSttAction;
using norvane::testing::FakeSttOptions;

namespace {

FakeSttAction parse_action(const nlohmann::json& j) {
  FakeSttAction a;
  const auto kind = j.value("kind", "text");
  a.kind = kind == "ping"      ? FakeSttAction::Kind::ping
           : kind == "close"   ? FakeSttAction::Kind::close
           : kind == "drop"    ? FakeSttAction::Kind::drop
           : kind == "silence" ? FakeSttAction::Kind::silence
                               : FakeSttAction::Kind::text;
  a.after_bytes = j.value("after_bytes", uint64_t{0});
  a.payload = j.contains("message") ? j["message"].dump() : j.value("payload", "");
  a.close_code = j.value("code", uint16_t{1000});
  a.in_flight = j.value("in_flight", false);
  return a;
}

int usage() {
  std::cerr << "usage: fake-stt-service [--plain] [--cert FILE --key FILE] [--port N] "
               "[--script FILE] [--refuse STATUS] [--silent-upgrade]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeSttOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--cert" && has_value) {
      options.cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      options.key_file = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--refuse" && has_value) {
      options.refuse_status = std::stoi(argv[++i]);
    } else if (arg == "--silent-upgrade") {
      options.silent_upgrade = true;
    } else if (arg == "--script" && has_value) {
      std::ifstream in(argv[++i]);
      const auto script = nlohmann::json::parse(in, nullptr, false);
      if (!script.is_array()) return usage();
      for (const auto& a : script) options.script.push_back(parse_action(a));
    } else {
      return usage();
    }
  }
  if (options.tls && (options.cert_file.empty() || options.key_file.empty())) return usage();

  // Block the stop signals before the service's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  norvane::testing::FakeSttService service(options);
  std::cout << "listening " << service.url() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);

  for (const auto& s : service.sessions()) {
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& f : s.frames) {
      frames.push_back(
          {{"kind", f.kind},
           {"data", f.kind == "binary" ? nlohmann::json(f.data.size()) : nlohmann::json(f.data)},
           {"code", f.code}});
    }
    std::cout << nlohmann::json{{"target", s.target},
                                {"headers", s.headers},
                                {"frames", frames},
                                {"audio_bytes", s.audio_bytes}}
                     .dump()
              << std::endl;
  }
  return 0;
}
