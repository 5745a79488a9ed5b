#include "overlay/placement.h"

#include <gtest/gtest.h>

namespace norvane::overlay {
namespace {

TEST(TopCenterPosition, CentresBelowTheTopMarginAndNeverLeavesTheMonitorOnTheLeft) {
  struct Case {
    MonitorArea monitor;
    int width;
    Position expected;
  };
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

TEST(ActivePidTracker, PromotesOnlyWhenTheActiveProcessChanges) {
  // Sequence of polls and whether each one promotes the panel.
  struct Poll {
    int pid;
    bool promotes;
  };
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
