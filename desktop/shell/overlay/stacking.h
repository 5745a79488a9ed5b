#pragma once
// Keeping the panel above another application's full-screen window: a plain decision, free of
// X11. Window managers such as openbox stack the focused full-screen window in a layer of its
// own, above every keep-above window; only a window transient for it joins that layer. Others
// (mutter) keep keep-above windows over full-screen ones and need nothing.

#include <vector>

namespace norvane::overlay {

// What the window manager reports, window ids as X11 gives them (0: none).
struct StackingView {
  unsigned long panel = 0;          // the panel's own window
  unsigned long active = 0;         // _NET_ACTIVE_WINDOW
  bool active_full_screen = false;  // the active window has _NET_WM_STATE_FULLSCREEN
  // _NET_CLIENT_LIST_STACKING, bottom first; read while the active window is full screen or the
  // panel has a parent
  std::vector<unsigned long> stacking;
  unsigned long parent = 0;  // the window the panel is transient for now
};

// The window the panel should be transient for: the active window while it is full screen and
// either stacked above the panel or already the panel's parent; 0 otherwise. While the panel
// itself or no window is active (a click into the panel, a switch in progress, a native Wayland
// window focused under KWin), the current parent stays while it is still in the stacking list,
// so that the panel does not drop below the full-screen window in between.
unsigned long full_screen_parent(const StackingView& view);

}  // namespace norvane::overlay
