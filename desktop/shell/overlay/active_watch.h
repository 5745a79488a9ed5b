#pragma once
// When the panel is promoted, decided from the window manager's notifications about the active
// window: a plain decision, free of X11, which sits behind ActiveWindowSource.

#include "overlay/placement.h"

namespace norvane::overlay {

struct ActiveWindow {
  int pid = -1;                          // the owning process, -1 when unknown or no window
  unsigned long full_screen_window = 0;  // the window when it is full screen, else 0
  bool operator==(const ActiveWindow&) const = default;
};

// What the watcher needs from the display. Window ids as X11 gives them (0: none).
class ActiveWindowSource {
 public:
  virtual ~ActiveWindowSource() = default;
  // The window the window manager names active (`_NET_ACTIVE_WINDOW`), 0 for none.
  virtual unsigned long active_window() = 0;
  // Its process and full-screen state; {} for 0 or a window that is gone.
  virtual ActiveWindow describe(unsigned long window) = 0;
  // From now on, notify changes of `window`'s state (`_NET_WM_STATE`) and no longer those of
  // the window followed before; 0 follows none. Following the same window again renews the
  // request. A window that is gone is no error.
  virtual void follow(unsigned long window) = 0;
};

// One notification from the display.
struct ActiveWindowNotice {
  // kStacking: the window manager's stacking order changed (`_NET_CLIENT_LIST_STACKING`).
  enum class Kind { kActiveWindow, kWindowState, kStacking };
  Kind kind = Kind::kActiveWindow;
  unsigned long window = 0;  // kWindowState: the window whose state changed
};

// Follows the active window's state and tells when the panel should be promoted: when the
// active process changes (see ActivePidTracker) or the active window goes full screen or back.
class ActiveAppWatch {
 public:
  // Reads the active window afresh, as at start; true when the panel should be promoted.
  bool refresh(ActiveWindowSource& source);
  // Takes in one notification; true when the panel should be promoted.
  bool notified(ActiveWindowSource& source, const ActiveWindowNotice& notice);

  unsigned long followed() const { return followed_; }
  // Whether the active window was full screen at the last reading.
  bool full_screen_active() const { return full_screen_ != 0; }

 private:
  bool observe(const ActiveWindow& active);

  ActivePidTracker tracker_;
  unsigned long followed_ = 0;
  unsigned long full_screen_ = 0;
};

}  // namespace norvane::overlay
