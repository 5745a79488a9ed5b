#pragma once
// Where the panel goes and when it is raised: plain decisions, free of GTK and X11.

namespace norvane::overlay {

// A monitor's area in logical pixels, origin at the top left of the whole screen.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Position {
  int x = 0;
  int y = 0;
};

inline constexpr int kPanelWidth = 480;
inline constexpr int kPanelHeight = 560;
inline constexpr int kTopMargin = 10;

// Top centre of `monitor` for a window `width` wide; flush left when the monitor is narrower.
Position top_center_position(const MonitorArea& monitor, int width);

// Remembers the last active process id seen by the watcher; the first value it compares
// against is -1 ("no active window"), so the first poll that finds one promotes the panel.
class ActivePidTracker {
 public:
  // True when `pid` differs from the previous observation (also a change to or from -1).
  bool observe(int pid) {
    const bool changed = pid != last_;
    last_ = pid;
    return changed;
  }

 private:
  int last_ = -1;
};

}  // namespace norvane::overlay
