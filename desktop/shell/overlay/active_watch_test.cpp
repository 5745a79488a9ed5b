/*
 * Drives ActiveAppWatch through a scripted FakeDisplay: each step sets which window is active and
 * how windows look, then feeds one notice and checks the promotion answer and the followed window.
 * The second test records the order of follow and describe calls, which must follow the active
 * window before reading it on every notice.
 */
#include "overlay/active_watch.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane::overlay {
namespace {

// The display as the window manager leaves it; windows missing from `windows` are gone.
struct FakeDisplay : ActiveWindowSource {
  unsigned long active = 0;
  std::map<unsigned long, ActiveWindow> windows;
  // Each follow and describe call in order, as "follow <id>" or "describe <id>".
  std::vector<std::string> calls;

  unsigned long active_window() override { return active; }
  ActiveWindow describe(unsigned long window) override {
    calls.push_back("describe " + std::to_string(window));
    auto it = windows.find(window);
    return it == windows.end() ? ActiveWindow{} : it->second;
  }
  void follow(unsigned long window) override {
    calls.push_back("follow " + std::to_string(window));
  }
};

// Arbitrary window ids; within the fake only their distinctness matters.
constexpr unsigned long kBrowser = 0x600003, kBrowserTab = 0x600010, kCall = 0x800003,
                        kGone = 0xa00003;
constexpr int kBrowserPid = 4242, kCallPid = 77;

TEST(ActiveAppWatch, PromotesOnAnotherAppOrAFullScreenChangeAndFollowsTheActiveWindow) {
  using Kind = ActiveWindowNotice::Kind;
  FakeDisplay display;
  display.windows = {
      {kBrowser, {kBrowserPid, 0}}, {kBrowserTab, {kBrowserPid, 0}}, {kCall, {kCallPid, 0}}};
  ActiveAppWatch watch;
  display.active = kBrowser;
  EXPECT_TRUE(watch.refresh(display)) << "the first active window";
  EXPECT_EQ(watch.followed(), kBrowser);

  struct Step {
    const char* what;
    unsigned long active;  // what the window manager names active
    std::map<unsigned long, std::optional<ActiveWindow>> changes;  // before the notice; none: gone
    ActiveWindowNotice notice;
    bool promotes;
    unsigned long followed;
  };
  // Steps run in order and build on each other: the late-notice step leaves kBrowser full screen
  // without promoting, which is why going back to it later promotes.
  const Step steps[] = {
      {"the same window named again", kBrowser, {}, {Kind::kActiveWindow, 0}, false, kBrowser},
      {"another window of the same app",
       kBrowserTab,
       {},
       {Kind::kActiveWindow, 0},
       false,
       kBrowserTab},
      {"it goes full screen",
       kBrowserTab,
       {{kBrowserTab, ActiveWindow{kBrowserPid, kBrowserTab}}},
       {Kind::kWindowState, kBrowserTab},
       true,
       kBrowserTab},
      {"another state of it changes",
       kBrowserTab,
       {},
       {Kind::kWindowState, kBrowserTab},
       false,
       kBrowserTab},
      {"a late notice about a window no longer followed",
       kBrowserTab,
       {{kBrowser, ActiveWindow{kBrowserPid, kBrowser}}},
       {Kind::kWindowState, kBrowser},
       false,
       kBrowserTab},
      {"another app", kCall, {}, {Kind::kActiveWindow, 0}, true, kCall},
      {"no window between two switches", 0, {}, {Kind::kActiveWindow, 0}, true, 0},
      {"a window that is already gone", kGone, {}, {Kind::kActiveWindow, 0}, false, kGone},
      {"back to a full-screen window", kBrowser, {}, {Kind::kActiveWindow, 0}, true, kBrowser},
      {"it leaves full screen",
       kBrowser,
       {{kBrowser, ActiveWindow{kBrowserPid, 0}}},
       {Kind::kWindowState, kBrowser},
       true,
       kBrowser},
      {"the followed window vanishes",
       kBrowser,
       {{kBrowser, std::nullopt}},
       {Kind::kWindowState, kBrowser},
       true,
       kBrowser},
  };
  for (const auto& step : steps) {
    display.active = step.active;
    // Changes are applied before the notice, as the window manager changes a property before
    // announcing it; nullopt erases the window so describe returns {}.
    for (const auto& [window, state] : step.changes) {
      if (state) {
        display.windows[window] = *state;
      } else {
        display.windows.erase(window);
      }
    }
    // For "a window that is already gone", describe gives pid -1 as in the step before, so nothing
    // promotes; for "the followed window vanishes" the pid goes from kBrowserPid to -1 and the
    // test expects a promotion.
    EXPECT_EQ(watch.notified(display, step.notice), step.promotes) << step.what;
    EXPECT_EQ(watch.followed(), step.followed) << step.what;
  }
}

// X gives a window's id to a new window once the old one is gone: the selection made on the old
// window went with it, so the active window is followed anew on every notice, before it is read.
TEST(ActiveAppWatch, FollowsTheActiveWindowAnewOnEveryNoticeBeforeReadingIt) {
  FakeDisplay display;
  display.windows = {{kCall, {kCallPid, kCall}}};
  ActiveAppWatch watch;
  display.active = kCall;
  EXPECT_TRUE(watch.refresh(display));
  // Same id, another pid and no longer full screen: only a fresh describe of this id can see the
  // change.
  display.windows[kCall] = {kBrowserPid, 0};  // the same id, now another app's window
  EXPECT_TRUE(watch.notified(display, {ActiveWindowNotice::Kind::kActiveWindow, 0}));
  display.active = 0;
  // The active window becomes none: describe(0) gives pid -1, and the test expects that change of
  // process to promote.
  EXPECT_TRUE(watch.notified(display, {ActiveWindowNotice::Kind::kActiveWindow, 0}));
  const std::string call = std::to_string(kCall);
  // Follow always comes before describe, even for the unchanged id and for 0, which follows none.
  const std::vector<std::string> expected = {"follow " + call, "describe " + call,
                                             "follow " + call, "describe " + call,
                                             "follow 0",       "describe 0"};
  EXPECT_EQ(display.calls, expected);
}

}  // namespace
}  // namespace norvane::overlay
