#pragma once
// The panel's size and place on the real display: the display's monitors, resizing within the
// work area, and moves handed to the window manager. Main thread only.

#include <cstdint>
#include <vector>

#include <gtk/gtk.h>

#include "overlay/placement.h"

namespace norvane::overlay {

// The display's monitors in logical pixels, the primary one marked.
std::vector<Monitor> display_monitors(GdkDisplay* display);

// Gives the window width x height logical pixels, bounded as `resized_within` says by the work
// area of the monitor that shows most of it, and moves it where that keeps it on screen. The
// window stays fixed-size for the user: its size request is the new size.
void resize_on_screen(GtkWindow* window, int width, int height);

// Puts the window's top left at (x, y) of the whole screen, logical pixels.
void move_on_screen(GtkWindow* window, int x, int y);

// A pointer button press on the window, as GDK reported it.
struct PointerPress {
  unsigned button = 0;
  double x_root = 0;  // logical pixels on the root window
  double y_root = 0;
  std::uint32_t time = 0;
};

// Lets the window manager move the window with the pointer from `press` until the button is
// released. Does nothing and returns false once that button is up again: the press was a click,
// and a move begun now would follow the pointer with no button held.
bool begin_move(GtkWindow* window, const PointerPress& press);

}  // namespace norvane::overlay
