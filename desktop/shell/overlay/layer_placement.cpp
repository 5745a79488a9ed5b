/*
 * Turns a panel's screen origin into layer-shell margins and follows a drag, both measured against
 * one monitor's own edges.
 */
#include "overlay/layer_placement.h"

namespace norvane::overlay {

LayerMargins layer_margins(Position origin, const MonitorArea& monitor, int width) {
  const int top = origin.y - monitor.y;
  // Only an exact match stays centred: a 480 px panel on a 1280 px monitor is centred at x 400,
  // but at 399 it gets left margin 399.
  if (origin.x == top_center_position(monitor, width).x) return {true, 0, top};
  return {false, origin.x - monitor.x, top};
}

Position dragged_origin(Position origin, Position pressed, Position now, const MonitorArea& monitor,
                        int width, int height) {
  return {pull_inside(origin.x + now.x - pressed.x, width, monitor.x, monitor.width),
          pull_inside(origin.y + now.y - pressed.y, height, monitor.y, monitor.height)};
}

}  // namespace norvane::overlay
