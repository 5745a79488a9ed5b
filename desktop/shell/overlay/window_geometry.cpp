/*
 * Applies the placement rules to a live GTK window: display_monitors turns the GDK display's
 * monitors into Monitor values, and resize_on_screen measures the window, picks the monitor
 * showing it and applies the bounded frame. move_on_screen and begin_move position the window
 * directly or through the window manager's drag. Windows for which is_layer_panel is true skip all
 * of this and go through the layer_panel functions instead.
 */
#include "overlay/window_geometry.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "overlay/layer_panel.h"

namespace norvane::overlay {

namespace {

MonitorArea area_of(const GdkRectangle& r) {
  return {r.x, r.y, r.width, r.height};
}

// Only buttons 1 to 3 have a mask; any other button maps to 0, so begin_move refuses it.
GdkModifierType button_mask(unsigned button) {
  switch (button) {
    case 1:
      return GDK_BUTTON1_MASK;
    case 2:
      return GDK_BUTTON2_MASK;
    case 3:
      return GDK_BUTTON3_MASK;
    default:
      return static_cast<GdkModifierType>(0);
  }
}

}  // namespace

std::vector<Monitor> display_monitors(GdkDisplay* display) {
  std::vector<Monitor> monitors;
  if (!display) return monitors;
  // Fetched once and compared by pointer for each monitor, so at most one entry is marked primary,
  // and none when GDK reports no primary.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    GdkRectangle workarea;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &workarea);
    const char* model = gdk_monitor_get_model(m);
    monitors.push_back({area_of(geometry), area_of(workarea), gdk_monitor_get_scale_factor(m),
                        m == primary, model ? model : ""});
  }
  return monitors;
}

void resize_on_screen(GtkWindow* window, int width, int height) {
  if (is_layer_panel(window)) return resize_layer_panel(window, width, height);
  MonitorArea now;
  gtk_window_get_position(window, &now.x, &now.y);
  gtk_window_get_size(window, &now.width, &now.height);
  const auto monitors = display_monitors(gtk_widget_get_display(GTK_WIDGET(window)));
  const auto monitor = monitor_showing(now, monitors);
  // Without a monitor there is no work area to keep to; the minimum still holds.
  const MonitorArea frame = monitor ? resized_within(now, width, height, monitor->workarea)
                                    : MonitorArea{now.x, now.y, std::max(width, kMinPanelWidth),
                                                  std::max(height, kMinPanelHeight)};
  // A window the user cannot resize keeps the size it requests, so the request is the size.
  gtk_widget_set_size_request(GTK_WIDGET(window), frame.width, frame.height);
  gtk_window_resize(window, frame.width, frame.height);
  // A move is issued only when resized_within shifted the frame. For example, a window at y 500
  // that grows to 640 px in an 800 px work area moves to y 160.
  if (frame.x != now.x || frame.y != now.y) gtk_window_move(window, frame.x, frame.y);
}

void move_on_screen(GtkWindow* window, int x, int y) {
  if (is_layer_panel(window)) return move_layer_panel(window, x, y);
  gtk_window_move(window, x, y);
}

bool begin_move(GtkWindow* window, const PointerPress& press) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk_window || !pointer) return false;
  GdkModifierType held = static_cast<GdkModifierType>(0);
  // The current button state decides, not the press event: a button that is already released means
  // the press was a click.
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &held);
  if (!(held & button_mask(press.button))) return false;
  if (is_layer_panel(window)) {
    if (!begin_layer_move(window, button_mask(press.button))) return false;
  } else {
    gtk_window_begin_move_drag(window, static_cast<int>(press.button),
                               static_cast<int>(press.x_root), static_cast<int>(press.y_root),
                               press.time);
  }
  spdlog::info("overlay: moving the panel with the pointer");
  return true;
}

}  // namespace norvane::overlay
