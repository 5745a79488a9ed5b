#pragma once
// Where the panel goes and when it is raised: plain decisions, free of GTK and X11.

#include <optional>
#include <span>
#include <string>

namespace norvane::overlay {

// A rectangle in logical pixels, origin at the top left of the whole screen (the union of all
// monitors); a monitor left of or above the screen's origin has negative coordinates.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorArea&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
};

// One monitor as the display reports it, in logical pixels.
struct Monitor {
  MonitorArea geometry;
  MonitorArea workarea;  // the geometry less the desktop's own panels and docks
  int scale = 1;         // physical pixels per logical pixel
  bool primary = false;
  std::string name;  // the model the display reports, possibly empty
};

inline constexpr int kPanelWidth = 480;
inline constexpr int kPanelHeight = 560;
inline constexpr int kTopMargin = 10;
// The smallest panel the page still lays out; smaller requests get this size.
inline constexpr int kMinPanelWidth = 400;
inline constexpr int kMinPanelHeight = 320;

// Top centre of `monitor` for a window `width` wide; flush left when the monitor is narrower.
Position top_center_position(const MonitorArea& monitor, int width);

// The monitor marked primary, else the first one; none for an empty list.
std::optional<Monitor> primary_of(std::span<const Monitor> monitors);

// The monitor that shows the largest part of `window`; the primary one when it shows on none.
std::optional<Monitor> monitor_showing(const MonitorArea& window,
                                       std::span<const Monitor> monitors);

// The frame for a window at `window` asked to become width x height: never below the minimum
// size, at most as wide as `workarea` and as high as it less the top margin. The top left stays
// where the new frame lies inside the work area; otherwise the frame moves just enough to lie
// inside it (a frame larger than the work area keeps to its left and top edges).
MonitorArea resized_within(const MonitorArea& window, int width, int height,
                           const MonitorArea& workarea);

// `start` moved just enough that [start, start + length) lies inside [low, low + room); where it
// cannot fit, it starts at `low`.
int pull_inside(int start, int length, int low, int room);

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
