/*
 * Exercises command dispatch and event emission against a FakeAppHandle, without GTK. Bridge wires
 * one CommandContext to fresh capture and auth state, with a spawner that runs bodies inline.
 * Asynchronous commands have therefore resolved by the time dispatch_command returns, and each
 * test can count the answers. The emission tests read the fake's recorded events to check route,
 * name and payload order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "bridge/commands.h"
#include "bridge/emit.h"
#include "bridge/fake_app_handle.h"

namespace norvane {
namespace {

using Json = nlohmann::json;

// count shows whether an invocation was answered exactly once, or not at all when the name is
// unknown.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;  // the result as JSON, or the error text
};

struct Bridge {
  FakeAppHandle app;
  CaptureState capture;
  AuthState auth;
  // The spawner calls each body at once on the calling thread; the stealth setter starts null, as
  // it is while no panel exists.
  CommandContext ctx{app, capture, auth, [](std::function<void()> f) { f(); }, nullptr};

  // Runs asynchronous bodies inline so the single answer can be checked.
  std::pair<bool, Answer> call(std::string_view name, const Json& args) {
    Answer a;
    bool handled = dispatch_command(ctx, name, args, [&](Result<nlohmann::ordered_json> r) {
      ++a.count;
      a.ok = r.ok();
      a.text = r.ok() ? r.value().dump() : r.error();
    });
    return {handled, a};
  }
};

TEST(Dispatch, UnknownAndWrongCaseNamesAreNotHandled) {
  Bridge b;
  // Names that differ only by case, separator or a trailing space are all rejected, and none of
  // them reaches quit_app.
  for (const char* name :
       {"Quit_app", "QUIT_APP", "quit-app", "quitapp", "", "get_capture_status "}) {
    auto [handled, answer] = b.call(name, Json::object());
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(answer.count, 0) << name;
  }
  // -1 is the fake's initial exit code, so this shows that no exit was requested.
  EXPECT_EQ(b.app.exit_code, -1);
}

TEST(Dispatch, ArgumentFailuresNameTheKeyAndCommand) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Each case fails a different decoder branch: a wrong kind for an optional string, a bad later
  // key after a good one, an array, a missing key, an explicit null that counts as missing, and a
  // string where a boolean is needed.
  const Case cases[] = {
      {"start_audio_capture",
       {{"source", 5}},
       "invalid args `source` for command `start_audio_capture`: invalid type: integer `5`, "
       "expected a string"},
      {"start_audio_capture",
       {{"source", "mic"}, {"accessToken", true}},
       "invalid args `accessToken` for command `start_audio_capture`: invalid type: boolean "
       "`true`, expected a string"},
      {"start_dual_capture",
       {{"accessToken", Json::array()}},
       "invalid args `accessToken` for command `start_dual_capture`: invalid type: sequence, "
       "expected a string"},
      {"set_access_token", Json::object(),
       "invalid args `token` for command `set_access_token`: command set_access_token missing "
       "required key token"},
      {"set_access_token",
       {{"token", nullptr}},
       "invalid args `token` for command `set_access_token`: command set_access_token missing "
       "required key token"},
      {"set_overlay_stealth",
       {{"hidden", "yes"}},
       "invalid args `hidden` for command `set_overlay_stealth`: invalid type: string \"yes\", "
       "expected a boolean"},
  };
  for (const auto& c : cases) {
    Bridge b;
    auto [handled, answer] = b.call(c.command, c.args);
    EXPECT_TRUE(handled);
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.error);
  }
}

TEST(Dispatch, StealthFailsWithoutPanelAndPassesFlagWithOne) {
  Bridge b;
  // With set_screen_share_hidden still null, the command fails without any setter being called.
  EXPECT_EQ(b.call("set_overlay_stealth", {{"hidden", true}}).second.text,
            "overlay panel not initialised");
  std::optional<bool> seen;
  // The replacement records the flag, so the test can check that false is passed through and not
  // merely answered.
  b.ctx.set_screen_share_hidden = [&](bool hidden) {
    seen = hidden;
    return ok_status();
  };
  auto [handled, answer] = b.call("set_overlay_stealth", {{"hidden", false}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(seen, false);
}

TEST(Dispatch, QuitAppExitsWithZeroAndAnswersNull) {
  Bridge b;
  auto [handled, answer] = b.call("quit_app", Json::object());
  EXPECT_EQ(b.app.exit_code, 0);
  EXPECT_EQ(answer.text, "null");
}

TEST(Emit, TranscriptOnceThroughTheWindowElseTheAppMembersInOrder) {
  FakeAppHandle app;
  // The first call goes through the window because window starts true; flipping the flag routes
  // the second call through the application.
  emit_transcript(app, "candidate", "Hello there.", true, 1700000000123ULL, 1700000001456ULL);
  app.window = false;
  emit_transcript(app, "interviewer", "x", false, 0, 0);
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].via, "window");
  EXPECT_EQ(events[0].name, "transcript");
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"role":"candidate","text":"Hello there.","isFinal":true,"startedAtMs":1700000000123,"endedAtMs":1700000001456})");
  EXPECT_EQ(events[1].via, "app");
  EXPECT_EQ(events[1].payload["role"], "interviewer");
  // An ended_at_ms of 0 means unknown, so the member is omitted instead of being sent as 0.
  EXPECT_FALSE(events[1].payload.contains("endedAtMs")) << "an unknown end is left out";
}

TEST(Emit, LevelsOnlyWhileWindowExistsPerRoleClamped) {
  FakeAppHandle app;
  emit_audio_level(app, 0.25f);
  emit_role_audio_level(app, "candidate", 0.25f);
  emit_role_audio_level(app, "interviewer", 1.5f);
  emit_role_audio_level(app, "interviewer", -0.5f);
  // 1.5 clamps to 1.0, and -0.5 and NaN both become 0.0; after the window goes away, neither level
  // event is recorded.
  emit_role_audio_level(app, "interviewer", std::numeric_limits<float>::quiet_NaN());
  app.window = false;
  emit_audio_level(app, 0.5f);
  emit_role_audio_level(app, "candidate", 0.5f);
  std::vector<std::string> seen;
  for (const auto& e : app.events()) seen.push_back(e.via + " " + e.name + " " + e.payload.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "window audio-level 0.25",
                      R"(window role-audio-level {"role":"candidate","level":0.25})",
                      R"(window role-audio-level {"role":"interviewer","level":1.0})",
                      R"(window role-audio-level {"role":"interviewer","level":0.0})",
                      R"(window role-audio-level {"role":"interviewer","level":0.0})"}));
}

TEST(Emit, SpeechConnectionToEveryListenerWithOrWithoutWindow) {
  FakeAppHandle app;
  emit_speech_connection(app, "candidate", SpeechConnection::reconnecting);
  app.window = false;
  // The connection event goes through the application whether or not the window exists.
  emit_speech_connection(app, "candidate", SpeechConnection::connected);
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].via, "app");
  EXPECT_EQ(events[0].name, "speech-connection");
  EXPECT_EQ(events[0].payload.dump(), R"({"role":"candidate","state":"reconnecting"})");
  EXPECT_EQ(events[1].payload.dump(), R"({"role":"candidate","state":"connected"})");
}

TEST(Emit, CaptureErrorThenStatusShowsStoppedWithSameText) {
  Bridge b;
  // Capture is marked running first, so the test shows emit_capture_error turning it off.
  b.capture.update([](CaptureInner& i) { i.running = true; });
  emit_capture_error(b.app, b.capture, "Audio capture [candidate] failed");
  auto events = b.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "capture-error");
  EXPECT_EQ(events[0].payload, "Audio capture [candidate] failed");
  // The status is read through dispatch, so the stored error must be the same text the event
  // carried.
  EXPECT_EQ(b.call("get_capture_status", Json::object()).second.text,
            R"({"running":false,"error":"Audio capture [candidate] failed"})");
}

}  // namespace
}  // namespace norvane
