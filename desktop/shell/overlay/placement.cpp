/*
 * Places the panel on screen: the overlap area picks the monitor showing a window, falling back to
 * the primary or first monitor, and pull_inside keeps a resized frame inside the work area.
 */
#include "overlay/placement.h"

#include <algorithm>

namespace norvane::overlay {

namespace {

// Area shared by two rectangles, 0 when they only touch or are apart; the product is taken in long
// long so large monitors cannot overflow int.
long long overlap(const MonitorArea& a, const MonitorArea& b) {
  const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

// Example: start 950, length 480 in [0, 1280) gives min(950, 800) = 800; when length exceeds room,
// the max returns low.
int pull_inside(int start, int length, int low, int room) {
  return std::max(low, std::min(start, low + room - length));
}

Position top_center_position(const MonitorArea& monitor, int width) {
  return {monitor.x + std::max((monitor.width - width) / 2, 0), monitor.y + kTopMargin};
}

std::optional<Monitor> primary_of(std::span<const Monitor> monitors) {
  if (monitors.empty()) return std::nullopt;
  auto primary =
      std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  return primary != monitors.end() ? *primary : monitors.front();
}

std::optional<Monitor> monitor_showing(const MonitorArea& window,
                                       std::span<const Monitor> monitors) {
  const Monitor* best = nullptr;
  long long best_overlap = 0;
  for (const auto& m : monitors) {
    const long long o = overlap(window, m.geometry);
    // Strict comparison: on equal overlap the earlier monitor wins.
    if (o > best_overlap) {
      best = &m;
      best_overlap = o;
    }
  }
  return best ? std::optional<Monitor>(*best) : primary_of(monitors);
}

MonitorArea resized_within(const MonitorArea& window, int width, int height,
                           const MonitorArea& workarea) {
  const int w = std::max(kMinPanelWidth, std::min(width, workarea.width));
  // The max comes last, so the minimum size wins even when the work area is smaller, letting the
  // frame overhang it.
  const int h = std::max(kMinPanelHeight, std::min(height, workarea.height - kTopMargin));
  return {pull_inside(window.x, w, workarea.x, workarea.width),
          pull_inside(window.y, h, workarea.y, workarea.height), w, h};
}

}  // namespace norvane::overlay
