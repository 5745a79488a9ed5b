// A stand-in for `norvane` in the end-to-end update test: the same updater operations the panel
// calls, driven from the command line, with every answer and progress event appended to a report
// file as one JSON line. Built twice, as two versions.
//   update_probe --version
//   update_probe --endpoint URL --pubkey KEY --report FILE

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "update/bridge_ops.h"

#ifndef NORVANE_PROBE_VERSION
#error "NORVANE_PROBE_VERSION must be defined"
#endif

using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  std::string endpoint, pubkey, report_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") {
      std::printf("%s\n", NORVANE_PROBE_VERSION);
      return 0;
    }
    if (i + 1 < argc && a == "--endpoint") endpoint = argv[++i];
    if (i + 1 < argc && a == "--pubkey") pubkey = argv[++i];
    if (i + 1 < argc && a == "--report") report_path = argv[++i];
  }
  std::ofstream report(report_path, std::ios::app);
  auto note = [&](Json line) { report << line.dump() << std::endl; };
  note({{"version", NORVANE_PROBE_VERSION}, {"pid", ::getpid()}});

  auto config = norvane::update::builtin_config();
  config.endpoints = {endpoint};
  config.public_key = pubkey;
  config.target.current_version = NORVANE_PROBE_VERSION;
  bool quit = false;
  norvane::update::ShellHooks hooks{[&](std::string_view event, const Json& payload) {
                                      note({{"event", event}, {"payload", payload}});
                                    },
                                    [](std::function<void()> body) { body(); },
                                    [&] { quit = true; }};
  norvane::update::UpdateOperations ops(config, norvane::update::current_launch_command(), hooks);

  bool ok = true;
  auto call = [&](const char* op) {
    Json answer;
    ops.handle(op, nlohmann::json::object(), [&](norvane::Result<Json> r) {
      ok = r.ok();
      answer = r.ok() ? r.value() : Json(r.error());
    });
    note({{"op", op}, {"ok", ok}, {"answer", answer}});
    return answer;
  };
  if (call("plugin:updater|check").is_null() || !ok) return ok ? 0 : 1;
  call("plugin:updater|download_and_install");
  if (!ok) return 1;
  call("plugin:process|restart");
  return ok && quit ? 0 : 1;
}
