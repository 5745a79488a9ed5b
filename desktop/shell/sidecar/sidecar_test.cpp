/*
 * Tests helper supervision end to end through SidecarFixture: start helpers for roles, then check
 * the registry through registered_pid, the capture errors collected by the fake app, whether
 * helper processes still exist, and what the fake speech runner recorded. The registry and task
 * counters are shared by the whole process, so tests wait for tasks, or poll with `eventually`,
 * before checking anything that background readers produce.
 */
#include "sidecar/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "sidecar/testing/sidecar_fixture.h"
#include "speech/testing/log_capture.h"

namespace norvane {
namespace {

using testing::capture_errors;
using testing::eventually;
using testing::SidecarFixture;

// The suffix that follows "Audio capture [role]" in the error reported when a helper ends before
// sending any audio.
const std::string kBeforeAudio =
    " exited before receiving audio. Check microphone or system audio access.";

bool has_line(const testing::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Signal 0 sends nothing; the call only succeeds while the pid can still be signalled.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(SidecarStart, PassesSourceAndRoleAndStopBeforeAudioReportsIt) {
  testing::LogCapture logs;
  SidecarFixture f;
  ASSERT_TRUE(sidecar::start(f.app, f.capture, "key-1", "system", "candidate").ok());
  ASSERT_TRUE(sidecar::start(f.app, f.capture, "key-1", "mic", "interviewer").ok());
  // The scripted helper echoes the arguments it was given.
  ASSERT_TRUE(eventually([&] {
    return has_line(logs, "info|norvane-audio[candidate]: --source system") &&
           has_line(logs, "info|norvane-audio[interviewer]: --source mic");
  })) << ::testing::PrintToString(logs.lines());
  // The pids are read before stop, because afterwards the registry is empty.
  const auto pids =
      std::array{*sidecar::registered_pid("candidate"), *sidecar::registered_pid("interviewer")};

  sidecar::stop();
  // Empty at once, before any exit was observed.
  EXPECT_FALSE(sidecar::registered_pid("candidate"));
  EXPECT_FALSE(sidecar::registered_pid("interviewer"));
  sidecar::wait_for_tasks();

  // Neither scripted helper sent audio, so each reader reports the before-audio error; they are
  // sorted because the two readers finish in any order.
  auto errors = capture_errors(f.app);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Audio capture [candidate]" + kBeforeAudio,
                                              "Audio capture [interviewer]" + kBeforeAudio}));
  for (pid_t pid : pids) EXPECT_FALSE(alive(pid));
  // The key passed to start reaches the speech runner unchanged, and each role's stream ended
  // exactly once.
  EXPECT_EQ(f.speech.keys["candidate"], "key-1");
  EXPECT_EQ(f.speech.ended["candidate"], 1);
  EXPECT_EQ(f.speech.ended["interviewer"], 1);
}

TEST(SidecarStart, AudioReachesTheStreamInOrderAndItsEndFollowsTheExit) {
  SidecarFixture f;
  SidecarFixture::script("mic", R"([["audio", 5, 3200, 2], ["err", "bye"], ["exit", 0]])");
  ASSERT_TRUE(sidecar::start(f.app, f.capture, "k", "mic", "interviewer").ok());
  sidecar::wait_for_tasks();

  // Chunks must arrive as five separate 3200-byte chunks, in order, each with first byte i % 251,
  // so none was merged, split or reordered.
  const auto& chunks = f.speech.chunks["interviewer"];
  ASSERT_EQ(chunks.size(), 5u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].size(), 3200u);
    EXPECT_EQ(chunks[i][0], i % 251);
  }
  EXPECT_EQ(f.speech.ended["interviewer"], 1);
  // A clean exit after audio reports no capture error, and the reader unregisters its own helper.
  EXPECT_TRUE(capture_errors(f.app).empty());
  EXPECT_FALSE(sidecar::registered_pid("interviewer"));
}

TEST(SidecarStart, ErrorLineThenExitOneGivesTwoErrorsAndUnregisters) {
  SidecarFixture f;
  SidecarFixture::script(
      "", R"([["out", "{\"type\":\"error\",\"message\":\"Microphone access denied.\"}\n"],
              ["exit", 1]])");
  ASSERT_TRUE(sidecar::start(f.app, f.capture, "k", "mic", "interviewer").ok());
  sidecar::wait_for_tasks();
  // The error line's message comes first, then the error implied by exit code 1.
  EXPECT_EQ(capture_errors(f.app),
            (std::vector<std::string>{"[interviewer] Microphone access denied.",
                                      "Audio capture [interviewer] stopped (code 1)"}));
  EXPECT_FALSE(sidecar::registered_pid("interviewer"));
  EXPECT_FALSE(f.capture.status().running);
}

TEST(SidecarStart, RestartKillsTheOldHelperWhoseExitLeavesTheNewOneRegistered) {
  SidecarFixture f;
  ASSERT_TRUE(sidecar::start(f.app, f.capture, "k", "mic", "interviewer").ok());
  const pid_t first = *sidecar::registered_pid("interviewer");
  ASSERT_TRUE(sidecar::start(f.app, f.capture, "k", "mic", "interviewer").ok());
  const pid_t second = *sidecar::registered_pid("interviewer");
  EXPECT_NE(first, second);

  // The old helper's reader has reported its exit and unregistered what it could.
  ASSERT_TRUE(eventually([&] { return f.speech.ended.count("interviewer") != 0; }));
  EXPECT_EQ(capture_errors(f.app),
            std::vector<std::string>{"Audio capture [interviewer]" + kBeforeAudio});
  EXPECT_EQ(sidecar::registered_pid("interviewer"), second);
  EXPECT_TRUE(alive(second));
}

TEST(SidecarStart, ConcurrentStartsOfOneRoleLeaveOneHelper) {
  testing::LogCapture logs;
  SidecarFixture f;
  std::vector<std::thread> starts;
  // Four starts of one role race; each helper displaced from the registry is killed, by the start
  // that took it out or by the one that replaced it.
  for (int i = 0; i < 4; ++i)
    starts.emplace_back(
        [&] { EXPECT_TRUE(sidecar::start(f.app, f.capture, "k", "system", "candidate").ok()); });
  for (auto& t : starts) t.join();
  // Three of the four readers see their helper killed; one helper stays, registered.
  ASSERT_TRUE(eventually([&] { return capture_errors(f.app).size() == 3; }));
  const auto pid = sidecar::registered_pid("candidate");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid));
  // Stopping kills the last helper, whose reader then reports the fourth error.
  sidecar::stop();
  sidecar::wait_for_tasks();
  EXPECT_EQ(capture_errors(f.app).size(), 4u);
}

TEST(SidecarStart, FailuresToStartRegisterNothing) {
  struct NoPath : ProcessSpawner {
    Result<std::string> locate(const std::string&) override { return Error{"no self path"}; }
    Result<std::shared_ptr<ChildProcess>> spawn(const std::string&,
                                                const std::vector<std::string>&) override {
      return Error{"unreachable"};
    }
  };
  struct Case {
    std::shared_ptr<ProcessSpawner> spawner;
    std::string error;
  };
  // The POSIX spawner forms a path without checking it, so the first case fails at spawn; the
  // second fails at locate, and spawn is never reached.
  const Case cases[] = {
      {make_posix_spawner("/nonexistent/dir"),
       "Failed to start audio capture (candidate): No such file or directory"},
      {std::make_shared<NoPath>(),
       "Audio sidecar missing. Run: npm run build:audio \u2014 no self path"},
  };
  for (const auto& c : cases) {
    SidecarFixture f;
    sidecar::set_spawner(c.spawner);
    const auto r = sidecar::start(f.app, f.capture, "k", "system", "candidate");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(sidecar::registered_pid("candidate"));
    sidecar::wait_for_tasks();
    // Start returns before any task is launched when starting fails.
    EXPECT_TRUE(f.speech.ended.empty());  // no stream was started
  }
}

}  // namespace
}  // namespace norvane
