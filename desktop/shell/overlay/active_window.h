#pragma once
// The desktop's active window over an X connection of its own, so that the watcher never
// touches GTK's connection: what it is, and the window manager's notifications when it or its
// state changes.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "overlay/active_watch.h"

namespace norvane::overlay {

class ActiveWindowMonitor final : public ActiveWindowSource {
 public:
  // Opens its own connection to `display_name` (the default display when empty) and asks for
  // notifications about the root window's `_NET_ACTIVE_WINDOW`.
  static Result<std::unique_ptr<ActiveWindowMonitor>> open(const std::string& display_name);
  ~ActiveWindowMonitor() override;
  ActiveWindowMonitor(const ActiveWindowMonitor&) = delete;
  ActiveWindowMonitor& operator=(const ActiveWindowMonitor&) = delete;

  unsigned long active_window() override;
  // The pid is `_NET_WM_PID`, else the X server's record of the owning client (XRes), else -1.
  ActiveWindow describe(unsigned long window) override;
  void follow(unsigned long window) override;

  // The process behind the active window, -1 when there is none or nobody can tell.
  int read();

  // The connection's file descriptor, readable when notifications arrive.
  int fd() const;
  // The next notification received, without blocking; none when none is left. Everything else
  // the connection receives, errors about windows that are gone included, is dropped here.
  std::optional<ActiveWindowNotice> next_notice();

 private:
  struct State;
  explicit ActiveWindowMonitor(std::unique_ptr<State> state);
  int client_pid(unsigned long window, unsigned long wm_pid);
  std::unique_ptr<State> state_;
};

}  // namespace norvane::overlay
