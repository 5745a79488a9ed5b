#pragma once
// Where a layer-shell panel sits. A layer surface has no position of its own: it is anchored to
// the top edge of its monitor, centred by the compositor until moved, and a move sets its margins.
// Plain logic, in logical pixels; origins are on the whole screen, as the page counts them.

#include "overlay/placement.h"

namespace norvane::overlay {

// The anchoring that puts a panel `width` wide at `origin` on `monitor`: only the top edge
// (centred by the compositor) where the origin is the monitor's top centre, else the top and left
// edges, with margins from them.
struct LayerMargins {
  bool centred = false;
  int left = 0;  // unused while centred
  int top = 0;
  bool operator==(const LayerMargins&) const = default;
};
LayerMargins layer_margins(Position origin, const MonitorArea& monitor, int width);

// The origin of a panel dragged from `origin` while the pointer went from `pressed` to `now`,
// both relative to the panel as it stood when each was reported; kept inside `monitor`.
Position dragged_origin(Position origin, Position pressed, Position now, const MonitorArea& monitor,
                        int width, int height);

}  // namespace norvane::overlay
