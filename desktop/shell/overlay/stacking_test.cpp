/*
 * A table of StackingView snapshots and the parent full_screen_parent must pick for each one. It
 * covers the openbox and mutter stacking orders, switches where no window or the panel itself is
 * active, and a parent that has closed.
 */
#include "overlay/stacking.h"

#include <gtest/gtest.h>

namespace norvane::overlay {
namespace {

TEST(FullScreenParent, JoinsOnlyAFullScreenWindowThatCoversThePanel) {
  constexpr unsigned long kPanel = 0x400003, kCall = 0x600003, kOther = 0x800003;
  struct Case {
    const char* what;
    StackingView view;
    unsigned long expected;
  };
  // Stacking lists are bottom first, so {kOther, kPanel, kCall} puts the full-screen kCall above
  // the panel and it is chosen. {kOther, kCall, kPanel} yields 0 unless kCall is already the
  // parent.
  const Case cases[] = {
      {"full screen and above the panel (openbox)",
       {kPanel, kCall, true, {kOther, kPanel, kCall}, 0},
       kCall},
      {"full screen but already below the panel (mutter)",
       {kPanel, kCall, true, {kOther, kCall, kPanel}, 0},
       0},
      {"already the parent: the panel is above it now and stays",
       {kPanel, kCall, true, {kOther, kCall, kPanel}, kCall},
       kCall},
      {"the parent left full screen", {kPanel, kCall, false, {kPanel, kCall}, kCall}, 0},
      {"another window became active", {kPanel, kOther, false, {kCall, kPanel, kOther}, kCall}, 0},
      {"another full-screen window covers the panel",
       {kPanel, kOther, true, {kCall, kPanel, kOther}, kCall},
       kOther},
      {"the panel itself is active", {kPanel, kPanel, false, {kCall, kPanel}, kCall}, kCall},
      {"no active window between two switches", {kPanel, 0, false, {kCall, kPanel}, kCall}, kCall},
      {"no active window and the parent closed", {kPanel, 0, false, {kOther, kPanel}, kCall}, 0},
      {"the panel active and the parent closed", {kPanel, kPanel, false, {kPanel}, kCall}, 0},
      {"not in the stacking list (not managed yet)", {kPanel, kCall, true, {kCall}, 0}, 0},
      {"plain active window", {kPanel, kOther, false, {kPanel, kOther}, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(full_screen_parent(c.view), c.expected) << c.what;
}

}  // namespace
}  // namespace norvane::overlay
