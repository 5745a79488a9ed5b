#include "overlay/stacking.h"

#include <algorithm>

namespace norvane::overlay {

unsigned long full_screen_parent(const StackingView& view) {
  if (view.active == 0 || view.active == view.panel) {
    // KWin reports no active window for as long as a native Wayland window has the focus: a
    // parent that closed meanwhile must not stay named.
    const auto& order = view.stacking;
    const bool parent_open = std::find(order.begin(), order.end(), view.parent) != order.end();
    return parent_open ? view.parent : 0;
  }
  if (!view.active_full_screen) return 0;
  if (view.active == view.parent) return view.parent;
  const auto& order = view.stacking;
  const auto panel = std::find(order.begin(), order.end(), view.panel);
  const auto active = std::find(order.begin(), order.end(), view.active);
  const bool covers_panel = panel != order.end() && active != order.end() && active > panel;
  return covers_panel ? view.active : 0;
}

}  // namespace norvane::overlay
