/*
 * Table-driven gtest checks of the placement helpers: where top_center_position puts the panel on
 * a monitor, which monitor primary_of and monitor_showing choose, how resized_within bounds a
 * requested size by a work area, and when ActivePidTracker::observe reports a change of active
 * process. The cases pin down rounding, clamping and negative monitor origins as numbers, so a
 * change to the placement rules shows up here as a differing expected value.
 */
#include "overlay/placement.h"

#include <vector>

#include <gtest/gtest.h>

namespace norvane::overlay {
namespace {

TEST(TopCenterPosition, CentresBelowTheTopMarginAndNeverLeavesTheMonitorOnTheLeft) {
  struct Case {
    MonitorArea monitor;
    int width;
    Position expected;
  };
  // Each x is monitor.x plus half the free width, never below monitor.x, and y is monitor.y + 10:
  // (1280 − 480) / 2 = 400, and for the 1281-wide monitor 801 / 2 = 400.5 gives 400.
  const Case cases[] = {
      {{0, 0, 1280, 800}, 480, {400, 10}},
      {{0, 0, 1281, 800}, 480, {400, 10}},  // half a pixel rounds towards the left
      {{0, 0, 480, 800}, 480, {0, 10}},
      {{0, 0, 479, 800}, 480, {0, 10}},  // -0.5 must not become -1
      {{0, 0, 400, 600}, 480, {0, 10}},
      {{1920, 0, 1280, 1024}, 480, {2320, 10}},  // primary monitor right of another one
      {{0, 200, 1280, 800}, 480, {400, 210}},
      {{-1280, 0, 1280, 800}, 480, {-880, 10}},
  };
  for (const auto& c : cases) {
    const Position p = top_center_position(c.monitor, c.width);
    EXPECT_EQ(p.x, c.expected.x) << c.monitor.x << "," << c.monitor.width;
    EXPECT_EQ(p.y, c.expected.y) << c.monitor.y;
  }
}

// A Monitor whose work area equals its geometry and whose model name is empty; primary and scale
// default to off and 1.
Monitor monitor(MonitorArea geometry, bool primary = false, int scale = 1) {
  return {geometry, geometry, scale, primary, ""};
}

// Two monitors side by side or stacked, the panel placed where the display reports the primary.
TEST(StartPlacement, LandsOnThePrimaryMonitorWhereverItLies) {
  struct Case {
    const char* layout;
    std::vector<Monitor> monitors;
    Position expected;
  };
  // The expectations imply kPanelWidth is 480: (1920 − 480) / 2 = 720. Geometry is already in
  // logical pixels, so scale 2 leaves the result unchanged, and with no monitor marked primary the
  // first in the list is taken: 2000 + 400 = 2400.
  const Case cases[] = {
      {"primary at the origin",
       {monitor({0, 0, 1920, 1080}, true), monitor({1920, 0, 1280, 1024})},
       {720, 10}},
      {"primary right of the other",
       {monitor({0, 0, 1920, 1080}), monitor({1920, 0, 1280, 1024}, true)},
       {2320, 10}},
      {"primary below the other",
       {monitor({0, 0, 1920, 1080}), monitor({0, 1080, 1280, 800}, true)},
       {400, 1090}},
      {"primary left of the origin",
       {monitor({-1280, 0, 1280, 800}, true), monitor({0, 0, 1920, 1080})},
       {-880, 10}},
      {"primary above the origin",
       {monitor({0, 0, 1920, 1080}), monitor({200, -900, 1440, 900}, true)},
       {680, -890}},
      {"narrow primary",
       {monitor({0, 0, 1920, 1080}), monitor({1920, 0, 360, 640}, true)},
       {1920, 10}},
      // A 3840 x 2160 screen at scale 2 is 1920 x 1080 logical pixels.
      {"primary at scale 2",
       {monitor({0, 0, 1280, 1024}), monitor({1280, 0, 1920, 1080}, true, 2)},
       {1280 + 720, 10}},
      {"none marked primary: the first",
       {monitor({2000, 0, 1280, 800}), monitor({0, 0, 1920, 1080})},
       {2400, 10}},
  };
  for (const auto& c : cases) {
    const auto primary = primary_of(c.monitors);
    ASSERT_TRUE(primary.has_value()) << c.layout;
    const Position p = top_center_position(primary->geometry, kPanelWidth);
    EXPECT_EQ(p.x, c.expected.x) << c.layout;
    EXPECT_EQ(p.y, c.expected.y) << c.layout;
  }
  // An empty list has no primary at all, which is why the loop asserts has_value before
  // dereferencing.
  EXPECT_FALSE(primary_of({}).has_value());
}

TEST(MonitorShowing, PicksTheMonitorHoldingMostOfTheWindowElseThePrimary) {
  const std::vector<Monitor> monitors = {monitor({-1280, 0, 1280, 800}),
                                         monitor({0, 0, 1920, 1080}, true)};
  struct Case {
    MonitorArea window;
    int expected_x;  // of the chosen monitor
  };
  // A window goes to the monitor covering more of its width; at x −100 that is 380 px on the right
  // monitor against 100 on the left, and a window off every monitor falls back to the primary at x
  // 0.
  const Case cases[] = {
      {{100, 10, 480, 380}, 0},      {{-1000, 10, 480, 380}, -1280},
      {{-300, 10, 480, 380}, -1280},  // 300 px on the left monitor, 180 on the right
      {{-100, 10, 480, 380}, 0},     {{-5000, -5000, 480, 380}, 0},  // off every monitor
  };
  for (const auto& c : cases) {
    const auto m = monitor_showing(c.window, monitors);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->geometry.x, c.expected_x) << c.window.x << "," << c.window.y;
  }
}

TEST(ResizedWithin, KeepsTheMinimumAndTheWholePanelInsideTheWorkArea) {
  struct Case {
    const char* what;
    MonitorArea window;
    int width, height;
    MonitorArea workarea;
    MonitorArea expected;
  };
  const MonitorArea screen{0, 0, 1280, 800};
  const MonitorArea left{-1280, 0, 1280, 800};
  // The cases fix the minimum at 400 x 320 and show that it wins even over the work area ("tiny
  // monitor"). Otherwise the frame is shifted back inside, as x 1000 + 480 > 1280 becomes 800, or
  // capped, as height 5000 at y 10 becomes 800 − 10 = 790.
  const Case cases[] = {
      {"fits", {400, 10, 480, 560}, 480, 380, screen, {400, 10, 480, 380}},
      {"grows in place", {400, 10, 480, 380}, 480, 640, screen, {400, 10, 480, 640}},
      {"below the minimum", {400, 10, 480, 560}, 200, 100, screen, {400, 10, 400, 320}},
      {"taller than the screen", {400, 10, 480, 560}, 480, 5000, screen, {400, 10, 480, 790}},
      {"bottom would leave", {400, 500, 480, 380}, 480, 640, screen, {400, 160, 480, 640}},
      {"right would leave", {1000, 10, 400, 380}, 480, 380, screen, {800, 10, 480, 380}},
      {"partly off the left", {-200, 10, 480, 380}, 480, 380, screen, {0, 10, 480, 380}},
      {"narrow monitor", {0, 10, 480, 560}, 480, 640, {0, 0, 400, 600}, {0, 10, 400, 590}},
      {"left of the origin", {-300, 700, 480, 380}, 480, 640, left, {-480, 160, 480, 640}},
      {"below a top bar", {443, 10, 480, 380}, 480, 640, {0, 27, 1366, 741}, {443, 27, 480, 640}},
      {"tiny monitor", {50, 50, 480, 380}, 480, 380, {0, 0, 300, 200}, {0, 0, 400, 320}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resized_within(c.window, c.width, c.height, c.workarea), c.expected) << c.what;
}

TEST(ActivePidTracker, PromotesOnlyWhenTheActiveProcessChanges) {
  // Sequence of polls and whether each one promotes the panel.
  struct Poll {
    int pid;
    bool promotes;
  };
  // The tracker starts at −1, so a first −1 poll does not promote; every later change of pid
  // promotes, including a change to −1.
  const Poll polls[] = {
      {-1, false},  // nothing active yet: same as the initial value
      {4242, true}, {4242, false}, {4242, false},
      {-1, true},  // the window manager names no window between switches
      {4242, true}, {77, true},    {77, false},
  };
  ActivePidTracker tracker;
  int i = 0;
  for (const auto& poll : polls) {
    EXPECT_EQ(tracker.observe(poll.pid), poll.promotes) << "poll " << i;
    ++i;
  }
}

TEST(ActivePidTracker, FirstPollWithAnActiveWindowPromotes) {
  ActivePidTracker tracker;
  EXPECT_TRUE(tracker.observe(1));
}

}  // namespace
}  // namespace norvane::overlay
