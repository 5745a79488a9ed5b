#pragma once
// The window operations the page may call, implemented by the GTK shell and faked in tests.

#include <optional>
#include <string>

namespace norvane {

// A monitor as the page sees it: size and position in physical pixels.
struct MonitorInfo {
  std::string name;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  double scale_factor = 1.0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  // Logical pixels.
  virtual void set_size(double width, double height) = 0;
  virtual void set_position(double x, double y) = 0;
  // Moves the window with the pointer while the button that was just pressed on it is held.
  virtual void start_dragging() = 0;
};

}  // namespace norvane
