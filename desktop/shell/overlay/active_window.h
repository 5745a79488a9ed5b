#pragma once
// The process behind the desktop's active window, read over an X connection of its own so that
// the watcher thread never touches GTK's connection.

#include <memory>
#include <string>

#include "common/result.h"

namespace norvane::overlay {

struct ActiveWindow {
  int pid = -1;                          // as ActiveWindowPid::read() gives it
  unsigned long full_screen_window = 0;  // the active window when it is full screen, else 0
  bool operator==(const ActiveWindow&) const = default;
};

class ActiveWindowPid {
 public:
  // Opens its own connection to `display_name` (the default display when empty).
  static Result<std::unique_ptr<ActiveWindowPid>> open(const std::string& display_name);
  ~ActiveWindowPid();
  ActiveWindowPid(const ActiveWindowPid&) = delete;
  ActiveWindowPid& operator=(const ActiveWindowPid&) = delete;

  // `_NET_WM_PID` of the window named by the root window's `_NET_ACTIVE_WINDOW`; the X server's
  // record of the owning client (XRes) when the window carries none; -1 when there is no active
  // window or neither source answers. X errors on this connection are absorbed, never fatal.
  int read();
  // The same, and whether the active window is full screen (`_NET_WM_STATE_FULLSCREEN`).
  ActiveWindow read_active();

 private:
  struct State;
  explicit ActiveWindowPid(std::unique_ptr<State> state);
  int client_pid(unsigned long window, unsigned long wm_pid);
  std::unique_ptr<State> state_;
};

}  // namespace norvane::overlay
