#include "overlay/active_watch.h"

namespace norvane::overlay {

bool ActiveAppWatch::refresh(ActiveWindowSource& source) {
  const unsigned long active = source.active_window();
  // Followed before it is read, so that a change in between is still notified; and followed
  // again even when it is the same id, which X gives to a new window once the old one is gone.
  source.follow(active);
  followed_ = active;
  return observe(source.describe(active));
}

bool ActiveAppWatch::notified(ActiveWindowSource& source, const ActiveWindowNotice& notice) {
  if (notice.kind == ActiveWindowNotice::Kind::kActiveWindow) return refresh(source);
  // A late notice about a window followed before.
  if (notice.window == 0 || notice.window != followed_) return false;
  return observe(source.describe(followed_));
}

bool ActiveAppWatch::observe(const ActiveWindow& active) {
  // Also when the active window goes full screen or back without a change of application:
  // some window managers then stack it over the panel.
  const bool app_changed = tracker_.observe(active.pid);
  const bool full_screen_changed = active.full_screen_window != full_screen_;
  full_screen_ = active.full_screen_window;
  return app_changed || full_screen_changed;
}

}  // namespace norvane::overlay
