#include "overlay/placement.h"

#include <algorithm>

namespace norvane::overlay {

Position top_center_position(const MonitorArea& monitor, int width) {
  return {monitor.x + std::max((monitor.width - width) / 2, 0), monitor.y + kTopMargin};
}

}  // namespace norvane::overlay
