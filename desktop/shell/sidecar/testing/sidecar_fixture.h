#pragma once
// What the supervision and capture tests share: the scripted helper installed as the spawner, a
// speech stream stand-in that keeps every chunk per role, and bounded waits for events.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/fake_app_handle.h"
#include "sidecar/sidecar.h"

namespace norvane::testing {

// Audio each role's stream received, and whether the stream saw the end of the audio.
struct SpeechRecord {
  std::mutex mu;
  std::map<std::string, std::vector<AudioChannel::Chunk>> chunks;
  std::map<std::string, int> ended;
  std::map<std::string, std::string> keys;

  sidecar::SpeechRunner runner() {
    return [this](AppHandle&, CaptureState&, std::string role, std::string key,
                  std::shared_ptr<AudioChannel> audio, SpeechKeySource) {
      {
        std::lock_guard lock(mu);
        keys[role] = key;
      }
      while (auto chunk = audio->wait_pop()) {
        std::lock_guard lock(mu);
        chunks[role].push_back(std::move(*chunk));
      }
      std::lock_guard lock(mu);
      ++ended[role];
    };
  }
};

// Polls `done` until it holds or ten seconds pass; the caller asserts on the result.
template <typename Pred>
bool eventually(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<std::string> capture_errors(const FakeAppHandle& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events())
    if (e.name == "capture-error") out.push_back(e.payload.get<std::string>());
  return out;
}

// Runs helpers from the scripted fake and records speech streams; every task has ended and the
// environment is clean when the fixture goes.
class SidecarFixture {
 public:
  SidecarFixture() {
    sidecar::set_spawner(make_posix_spawner(FAKE_HELPER_DIR));
    sidecar::set_speech_runner(speech.runner());
  }
  ~SidecarFixture() {
    sidecar::stop();
    sidecar::wait_for_tasks();
    for (const char* v :
         {"NORVANE_FAKE_HELPER", "NORVANE_FAKE_HELPER_mic", "NORVANE_FAKE_HELPER_system"})
      ::unsetenv(v);
  }
  // Scripts the helper of `source` ("" for every source).
  static void script(const std::string& source, const std::string& steps) {
    const std::string var =
        source.empty() ? "NORVANE_FAKE_HELPER" : "NORVANE_FAKE_HELPER_" + source;
    ::setenv(var.c_str(), steps.c_str(), 1);
  }

  FakeAppHandle app;
  CaptureState capture;
  SpeechRecord speech;
};

}  // namespace norvane::testing
