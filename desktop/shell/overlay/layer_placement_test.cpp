#include "overlay/layer_placement.h"

#include <gtest/gtest.h>

namespace norvane::overlay {
namespace {

TEST(LayerPlacement, TopCentreStaysCentredAnyOtherOriginBecomesMargins) {
  struct Case {
    Position origin;
    MonitorArea monitor;
    int width;
    LayerMargins margins;
  };
  const Case cases[] = {
      {{400, 10}, {0, 0, 1280, 800}, 480, {true, 0, 10}},
      {{399, 10}, {0, 0, 1280, 800}, 480, {false, 399, 10}},
      {{400, 300}, {0, 0, 1280, 800}, 480, {true, 0, 300}},
      // A second monitor right of the first: margins count from its own edges.
      {{1280 + 800, 10}, {1280, 0, 1920, 1080}, 480, {false, 800, 10}},
      {{1280 + 720, 10}, {1280, 0, 1920, 1080}, 480, {true, 0, 10}},
      // Narrower than the panel: flush left is the top centre.
      {{0, 10}, {0, 0, 400, 600}, 480, {true, 0, 10}},
      {{-1920, 50}, {-1920, 0, 1920, 1080}, 480, {false, 0, 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layer_margins(c.origin, c.monitor, c.width), c.margins)
        << c.origin.x << "," << c.origin.y << " on " << c.monitor.x << "+" << c.monitor.width;
  }
}

TEST(LayerPlacement, DragFollowsThePointerWithinTheMonitor) {
  struct Case {
    Position origin, pressed, now;
    Position expected;
  };
  const MonitorArea monitor{0, 0, 1280, 800};
  const Case cases[] = {
      {{400, 10}, {100, 15}, {100, 15}, {400, 10}},
      {{400, 10}, {100, 15}, {-140, 305}, {160, 300}},
      {{400, 10}, {100, 15}, {130, 20}, {430, 15}},
      // Past an edge the panel stops at it.
      {{400, 10}, {100, 15}, {-900, 15}, {0, 10}},
      {{400, 10}, {100, 15}, {2000, 15}, {800, 10}},
      {{400, 10}, {100, 15}, {100, -50}, {400, 0}},
      {{400, 10}, {100, 15}, {100, 900}, {400, 420}},
  };
  for (const auto& c : cases) {
    const Position at = dragged_origin(c.origin, c.pressed, c.now, monitor, 480, 380);
    EXPECT_EQ(at.x, c.expected.x) << c.now.x << "," << c.now.y;
    EXPECT_EQ(at.y, c.expected.y) << c.now.x << "," << c.now.y;
  }
  // A monitor off the screen's origin bounds the drag by its own edges.
  const Position at =
      dragged_origin({1500, 10}, {0, 0}, {-900, 0}, {1280, 0, 1920, 1080}, 480, 560);
  EXPECT_EQ(at.x, 1280);
}

}  // namespace
}  // namespace norvane::overlay
