#include "overlay/layer_panel.h"

#ifdef NORVANE_LAYER_SHELL

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include "overlay/layer_placement.h"
#include "overlay/wayland_globals.h"

namespace norvane::overlay {

namespace {

constexpr const char* kStateKey = "norvane-layer-panel";

// Where the panel is and the drag in progress, kept with the window.
struct LayerState {
  GdkMonitor* monitor = nullptr;  // owned by GDK
  Position origin;                // top left on the whole screen
  int width = 0;
  int height = 0;
  // While dragged: the widget whose motion is followed and the pointer's press point.
  GtkWidget* dragged_by = nullptr;
  GdkModifierType button_mask = static_cast<GdkModifierType>(0);
  Position pressed;
  gulong motion_handler = 0;
  gulong release_handler = 0;
};

LayerState* state_of(GtkWindow* window) {
  return window ? static_cast<LayerState*>(g_object_get_data(G_OBJECT(window), kStateKey))
                : nullptr;
}

MonitorArea area_of(GdkMonitor* monitor) {
  GdkRectangle r{};
  if (monitor) gdk_monitor_get_geometry(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

void apply_margins(GtkWindow* window, const LayerState& s) {
  const LayerMargins m = layer_margins(s.origin, area_of(s.monitor), s.width);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, !m.centred);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, m.left);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, m.top);
}

// The pointer over the panel, in the panel's own coordinates, and the buttons held.
bool pointer_on(GtkWindow* window, Position& at, GdkModifierType& held) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk_window || !pointer) return false;
  double x = 0;
  double y = 0;
  gdk_window_get_device_position_double(gdk_window, pointer, &x, &y, &held);
  at = {static_cast<int>(x), static_cast<int>(y)};
  return true;
}

void end_drag(LayerState& s) {
  if (!s.dragged_by) return;
  g_signal_handler_disconnect(s.dragged_by, s.motion_handler);
  g_signal_handler_disconnect(s.dragged_by, s.release_handler);
  s.dragged_by = nullptr;
}

// The panel goes where the drag ended. It stays put while dragged: during the button's implicit
// grab KWin reports the pointer against the surface's current place and wlroots compositors
// (Sway) against its place at the press, so only an unmoved surface reads the same on both.
void drop(GtkWindow* window, LayerState& s) {
  Position now;
  GdkModifierType held{};
  if (pointer_on(window, now, held)) {
    const Position at =
        dragged_origin(s.origin, s.pressed, now, area_of(s.monitor), s.width, s.height);
    if (at.x != s.origin.x || at.y != s.origin.y) {
      s.origin = at;
      apply_margins(window, s);
    }
  }
  end_drag(s);
}

gboolean on_drag_motion(GtkWidget*, GdkEventMotion*, gpointer data) {
  auto* window = GTK_WINDOW(data);
  LayerState* s = state_of(window);
  Position now;
  GdkModifierType held{};
  if (!s || !pointer_on(window, now, held)) return FALSE;
  if (!(held & s->button_mask)) drop(window, *s);  // the release went elsewhere
  return TRUE;                                     // the page sees no motion of a drag
}

gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer data) {
  if (LayerState* s = state_of(GTK_WINDOW(data))) drop(GTK_WINDOW(data), *s);
  return FALSE;
}

// The first layer-shell version with keyboard focus on demand.
constexpr guint kOnDemandVersion = 4;

gboolean on_press_for_keys(GtkWidget*, GdkEventButton*, gpointer window) {
  if (!gtk_layer_get_keyboard_interactivity(GTK_WINDOW(window)))
    gtk_layer_set_keyboard_interactivity(GTK_WINDOW(window), TRUE);
  return FALSE;
}

gboolean on_leave_for_keys(GtkWidget*, GdkEventCrossing* event, gpointer window) {
  // A leave into a part of the panel itself is no leave.
  if (event->detail != GDK_NOTIFY_INFERIOR &&
      gtk_layer_get_keyboard_interactivity(GTK_WINDOW(window)))
    gtk_layer_set_keyboard_interactivity(GTK_WINDOW(window), FALSE);
  return FALSE;
}

GdkMonitor* panel_monitor(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

}  // namespace

bool layer_shell_built() {
  return true;
}

bool layer_shell_offered() {
  return compositor_offers("zwlr_layer_shell_v1");
}

bool make_layer_panel(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_WAYLAND_DISPLAY(display) || !gtk_layer_is_supported()) return false;
  auto* s = new LayerState;
  g_object_set_data_full(G_OBJECT(window), kStateKey, s,
                         [](gpointer p) { delete static_cast<LayerState*>(p); });
  s->monitor = panel_monitor(display);
  gtk_widget_get_size_request(GTK_WIDGET(window), &s->width, &s->height);
  if (s->width <= 0 || s->height <= 0) gtk_window_get_size(window, &s->width, &s->height);
  s->origin = top_center_position(area_of(s->monitor), s->width);

  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "norvane");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  if (s->monitor) gtk_layer_set_monitor(window, s->monitor);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  // Over whatever is there, full-screen windows and the desktop's own bars alike.
  gtk_layer_set_exclusive_zone(window, -1);
  if (gtk_layer_get_protocol_version() >= kOnDemandVersion) {
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
  } else {
    // An older layer shell (KWin 5.27 offers version 3) knows only "never" and "always": the
    // panel asks for the keyboard when clicked and gives it back when the pointer leaves it, so
    // that the call gets its keys again.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* target = child ? child : GTK_WIDGET(window);
    g_signal_connect(target, "button-press-event", G_CALLBACK(on_press_for_keys), window);
    g_signal_connect(target, "leave-notify-event", G_CALLBACK(on_leave_for_keys), window);
  }
  apply_margins(window, *s);
  return true;
}

bool is_layer_panel(GtkWindow* window) {
  return state_of(window) != nullptr;
}

void move_layer_panel(GtkWindow* window, int x, int y) {
  LayerState* s = state_of(window);
  if (!s) return;
  s->origin = {x, y};
  apply_margins(window, *s);
}

void resize_layer_panel(GtkWindow* window, int width, int height) {
  LayerState* s = state_of(window);
  if (!s) return;
  const MonitorArea monitor = area_of(s->monitor);
  const bool centred = layer_margins(s->origin, monitor, s->width).centred;
  const MonitorArea now{s->origin.x, s->origin.y, s->width, s->height};
  const MonitorArea frame = resized_within(now, width, height, monitor);
  s->width = frame.width;
  s->height = frame.height;
  s->origin = {centred ? top_center_position(monitor, frame.width).x : frame.x, frame.y};
  gtk_widget_set_size_request(GTK_WIDGET(window), frame.width, frame.height);
  gtk_window_resize(window, frame.width, frame.height);
  apply_margins(window, *s);
}

bool begin_layer_move(GtkWindow* window, GdkModifierType button) {
  LayerState* s = state_of(window);
  Position at;
  GdkModifierType held{};
  if (!s || !pointer_on(window, at, held)) return false;
  end_drag(*s);
  // The page's view takes the pointer's events; its own handlers come after these.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  s->dragged_by = child ? child : GTK_WIDGET(window);
  s->button_mask = button;
  s->pressed = at;
  s->motion_handler =
      g_signal_connect(s->dragged_by, "motion-notify-event", G_CALLBACK(on_drag_motion), window);
  s->release_handler =
      g_signal_connect(s->dragged_by, "button-release-event", G_CALLBACK(on_drag_release), window);
  return true;
}

}  // namespace norvane::overlay

#else  // without gtk-layer-shell

namespace norvane::overlay {

bool layer_shell_built() {
  return false;
}
bool layer_shell_offered() {
  return false;
}
bool make_layer_panel(GtkWindow*) {
  return false;
}
bool is_layer_panel(GtkWindow*) {
  return false;
}
void move_layer_panel(GtkWindow*, int, int) {}
void resize_layer_panel(GtkWindow*, int, int) {}
bool begin_layer_move(GtkWindow*, GdkModifierType) {
  return false;
}

}  // namespace norvane::overlay

#endif
