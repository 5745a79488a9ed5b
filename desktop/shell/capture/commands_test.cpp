/*
 * Tests the capture commands against the scripted fake helper of SidecarFixture, with
 * DEEPGRAM_API_KEY set so that key lookup needs no backend. RecordingSpawner wraps the real
 * spawner to record each requested source and started pid, and can refuse the system source on
 * demand. One test swaps in a speech runner that fails a stream at once. Results are compared as a
 * single string: the status JSON, or "error: " followed by the message.
 */
#include "capture/commands.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "bridge/emit.h"
#include "sidecar/testing/sidecar_fixture.h"
#include "speech/testing/log_capture.h"

namespace norvane {
namespace {

using testing::capture_errors;
using testing::eventually;
using testing::SidecarFixture;

// Folds success and failure into one comparable string, so an unexpected error shows its message
// in the assertion output.
std::string json(const Result<CaptureStatus>& r) {
  return r.ok() ? r.value().to_json().dump() : "error: " + r.error();
}

const std::string kListening = R"({"running":true,"error":null})";
const std::string kStopped = R"({"running":false,"error":null})";

// The environment key spares these tests the backend; the speech key has tests of its own.
struct Capture : SidecarFixture {
  // The key lives only as long as the fixture, so later tests do not inherit it.
  Capture() { ::setenv("DEEPGRAM_API_KEY", "dg-test", 1); }
  ~Capture() { ::unsetenv("DEEPGRAM_API_KEY"); }
  AuthState auth;
};

// Starts the scripted helper and remembers every start; refuses the system source when asked.
struct RecordingSpawner : ProcessSpawner {
  std::shared_ptr<ProcessSpawner> real = make_posix_spawner(FAKE_HELPER_DIR);
  bool refuse_system = false;
  std::mutex mu;
  std::vector<std::string> sources;
  std::vector<pid_t> pids;

  Result<std::string> locate(const std::string& name) override { return real->locate(name); }
  Result<std::shared_ptr<ChildProcess>> spawn(const std::string& path,
                                              const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    // The second argument is the source value; the helper echo "--source mic" shows this argument
    // order.
    sources.push_back(args.at(1));
    // A refusal returns before spawning, so no pid is recorded for the system source.
    if (refuse_system && args.at(1) == "system") return Error{"Permission denied"};
    auto child = real->spawn(path, args);
    if (child) pids.push_back(child.value()->pid());
    return child;
  }
};

TEST(StartAudioCapture, SourceSelectsHelperAndRole) {
  struct Case {
    std::optional<std::string> source;
    std::string role, other, helper_args;
  };
  // Matching is exact and case-sensitive: "System" and "speaker" fall back to the microphone and
  // the interviewer role, just as "mic" and no source do.
  const Case cases[] = {
      {"system", "candidate", "interviewer", "--source system"},
      {"System", "interviewer", "candidate", "--source mic"},
      {"speaker", "interviewer", "candidate", "--source mic"},
      {"mic", "interviewer", "candidate", "--source mic"},
      {std::nullopt, "interviewer", "candidate", "--source mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("(none)"));
    testing::LogCapture logs;
    Capture f;
    EXPECT_EQ(json(start_audio_capture(f.app, f.capture, f.auth, c.source, std::nullopt)),
              kListening);
    EXPECT_TRUE(sidecar::registered_pid(c.role));
    EXPECT_FALSE(sidecar::registered_pid(c.other));
    // The fake helper echoes its arguments to its log, tagged with the role it serves.
    const std::string echo = "info|norvane-audio[" + c.role + "]: " + c.helper_args;
    EXPECT_TRUE(eventually([&] {
      const auto lines = logs.lines();
      return std::find(lines.begin(), lines.end(), echo) != lines.end();
    }));
    EXPECT_EQ(json(stop_audio_capture(f.capture)), kStopped);
    sidecar::wait_for_tasks();
    // The fake speech service records the key each role connected with; it is read only after
    // wait_for_tasks, once the streams have finished.
    EXPECT_EQ(f.speech.keys[c.role], "dg-test");
  }
}

TEST(StartAudioCapture, WhileListeningNothingElseHappens) {
  Capture f;
  auto spawner = std::make_shared<RecordingSpawner>();
  sidecar::set_spawner(spawner);
  ASSERT_EQ(json(start_audio_capture(f.app, f.capture, f.auth, "mic", std::nullopt)), kListening);
  // No key and no token: any lookup would fail, so success shows none was made.
  ::unsetenv("DEEPGRAM_API_KEY");
  EXPECT_EQ(json(start_audio_capture(f.app, f.capture, f.auth, "system", std::nullopt)),
            kListening);
  EXPECT_EQ(json(start_dual_capture(f.app, f.capture, f.auth, std::nullopt)), kListening);
  // Exactly one spawn across the three starts: the second start and the dual start both returned
  // the running status without touching the helper.
  EXPECT_EQ(spawner->sources, std::vector<std::string>{"mic"});
}

TEST(StopCapture, AnswersNullErrorWhileTheStateKeepsIt) {
  Capture f;
  // The scripted microphone helper reports an error and then hangs, so it stays alive after
  // failing.
  SidecarFixture::script("mic",
                         R"([["out", "{\"type\":\"error\",\"message\":\"boom\"}\n"], ["hang"]])");
  EXPECT_EQ(json(stop_audio_capture(f.capture)), kStopped);  // nothing runs yet

  ASSERT_EQ(json(start_audio_capture(f.app, f.capture, f.auth, std::nullopt, std::nullopt)),
            kListening);
  ASSERT_TRUE(eventually([&] { return !capture_errors(f.app).empty(); }));
  // The kept error carries the role prefix, and running has dropped to false even though no stop
  // was issued.
  const std::string failed = R"({"running":false,"error":"[interviewer] boom"})";
  EXPECT_EQ(get_capture_status(f.capture).to_json().dump(), failed);
  // Failed but not stopped: the helper runs until a stop.
  EXPECT_TRUE(sidecar::registered_pid("interviewer"));

  // A helper stopped before its first audio chunk is told as such, and before the stop returns.
  const std::string exited =
      R"({"running":false,"error":"Audio capture [interviewer] exited before receiving audio. )"
      R"(Check microphone or system audio access."})";
  // Both stop commands answer a null error while the state now keeps the early-exit error, because
  // the helper never sent audio.
  for (auto stop : {stop_audio_capture, stop_dual_capture}) {
    EXPECT_EQ(json(stop(f.capture)), kStopped);
    EXPECT_EQ(get_capture_status(f.capture).to_json().dump(), exited);
  }
  EXPECT_FALSE(sidecar::registered_pid("interviewer"));

  // The next successful start clears the kept error.
  SidecarFixture::script("mic", R"([["hang"]])");
  // A hanging script keeps the helper alive, so the status reads as listening with the old error
  // cleared.
  EXPECT_EQ(json(start_audio_capture(f.app, f.capture, f.auth, "mic", std::nullopt)), kListening);
  EXPECT_EQ(get_capture_status(f.capture).to_json().dump(), kListening);
}

TEST(StartDualCapture, MicThenSystemWithOneKey) {
  Capture f;
  auto spawner = std::make_shared<RecordingSpawner>();
  sidecar::set_spawner(spawner);
  ASSERT_EQ(json(start_dual_capture(f.app, f.capture, f.auth, std::nullopt)), kListening);
  EXPECT_EQ(spawner->sources, (std::vector<std::string>{"mic", "system"}));
  EXPECT_TRUE(sidecar::registered_pid("interviewer"));
  EXPECT_TRUE(sidecar::registered_pid("candidate"));
  // A dual session is stopped like a single one.
  EXPECT_EQ(json(stop_audio_capture(f.capture)), kStopped);
  sidecar::wait_for_tasks();
  EXPECT_EQ(f.speech.keys, (std::map<std::string, std::string>{{"candidate", "dg-test"},
                                                               {"interviewer", "dg-test"}}));
}

TEST(StartDualCapture, SecondHelperFailingEndsTheFirstAndLeavesTheStateAlone) {
  Capture f;
  auto spawner = std::make_shared<RecordingSpawner>();
  spawner->refuse_system = true;
  sidecar::set_spawner(spawner);
  EXPECT_EQ(json(start_dual_capture(f.app, f.capture, f.auth, std::nullopt)),
            "error: Failed to start audio capture (candidate): Permission denied");
  EXPECT_FALSE(sidecar::registered_pid("interviewer"));
  EXPECT_FALSE(sidecar::registered_pid("candidate"));
  sidecar::wait_for_tasks();
  // Only the microphone helper was spawned; the system spawn was refused before any process
  // existed.
  ASSERT_EQ(spawner->pids.size(), 1u);
  EXPECT_NE(::kill(spawner->pids[0], 0), 0);  // the microphone helper is gone
  // The command changed nothing; the killed helper's reader reports its early end as usual.
  EXPECT_FALSE(get_capture_status(f.capture).running);
  // The killed microphone helper's early end is reported through the usual capture-error event.
  EXPECT_EQ(capture_errors(f.app),
            std::vector<std::string>{"Audio capture [interviewer] exited before receiving audio. "
                                     "Check microphone or system audio access."});
}

// A stream that fails at once leaves its failure in the state and in the answer: "listening" is
// marked before any stream starts, never after.
TEST(StartDualCapture, AStreamThatFailsAtOnceIsNotReportedAsListening) {
  Capture f;
  std::atomic<bool> failed{false};
  // This runner fails the interviewer stream at once and closes its audio receiver; the candidate
  // stream just closes its receiver.
  sidecar::set_speech_runner([&](AppHandle& app, CaptureState& capture, std::string role,
                                 std::string, std::shared_ptr<AudioChannel> audio,
                                 SpeechKeySource) {
    if (role == "interviewer") {
      emit_capture_error(app, capture, "Deepgram connection failed: refused");
      failed = true;
    }
    audio->close_receiver();
  });
  // The system helper starts only once the microphone's stream has failed: the order in which
  // a status marked after the starts would wipe the failure.
  struct AfterTheFailure : RecordingSpawner {
    std::atomic<bool>* failed = nullptr;
    Result<std::shared_ptr<ChildProcess>> spawn(const std::string& path,
                                                const std::vector<std::string>& args) override {
      if (args.at(1) == "system") {
        // Holds the system spawn until the microphone stream's failure is recorded, so the failure
        // lands between the two starts.
        EXPECT_TRUE(eventually([&] { return failed->load(); }));
      }
      return RecordingSpawner::spawn(path, args);
    }
  };
  auto spawner = std::make_shared<AfterTheFailure>();
  spawner->failed = &failed;
  sidecar::set_spawner(spawner);
  const std::string status = R"({"running":false,"error":"Deepgram connection failed: refused"})";
  // The answer keeps the failure because listening was marked before the starts, not after them.
  EXPECT_EQ(json(start_dual_capture(f.app, f.capture, f.auth, std::nullopt)), status);
  EXPECT_EQ(get_capture_status(f.capture).to_json().dump(), status);
}

TEST(StartCapture, KeyFailureStartsNothing) {
  Capture f;
  ::unsetenv("DEEPGRAM_API_KEY");
  auto spawner = std::make_shared<RecordingSpawner>();
  sidecar::set_spawner(spawner);
  // A token of a single space, like no token at all, leaves no key, so neither start spawns
  // anything.
  for (auto r : {start_audio_capture(f.app, f.capture, f.auth, "system", std::string(" ")),
                 start_dual_capture(f.app, f.capture, f.auth, std::nullopt)}) {
    EXPECT_EQ(json(r), "error: Sign in to enable transcription.");
  }
  EXPECT_TRUE(spawner->sources.empty());
  EXPECT_EQ(get_capture_status(f.capture).to_json().dump(), kStopped);
}

TEST(DualCapture, ErrorInOneRoleLeavesTheOtherStreaming) {
  Capture f;
  // The system helper reports an error and then streams audio anyway; the test checks that this
  // does not stop either role.
  SidecarFixture::script("system", R"([["out", "{\"type\":\"error\",\"message\":\"lost\"}\n"],
                                       ["audio", 10, 320, 5], ["hang"]])");
  SidecarFixture::script("mic", R"([["audio", 10, 320, 5], ["hang"]])");
  ASSERT_EQ(json(start_dual_capture(f.app, f.capture, f.auth, std::nullopt)), kListening);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.speech.mu);
    // Both roles deliver all ten chunks, so an error in one stream neither stops that stream nor
    // the other.
    return f.speech.chunks["interviewer"].size() == 10 && f.speech.chunks["candidate"].size() == 10;
  }));
  EXPECT_EQ(capture_errors(f.app), std::vector<std::string>{"[candidate] lost"});
  // The error alone clears running, even while both streams keep flowing.
  EXPECT_FALSE(get_capture_status(f.capture).running);
}

}  // namespace
}  // namespace norvane
