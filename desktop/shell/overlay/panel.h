#pragma once
// The floating panel: the "overlay" window kept above every window and on every workspace,
// placed at the top centre of the primary monitor. On a compositor with the layer shell it is a
// surface on the overlay layer (layer_panel.h), which stays above by itself; elsewhere an X11
// keep-above window, raised whenever the active application changes. Every function here runs
// on the GTK main thread.

#include <cstdint>

#include <gtk/gtk.h>

#include "common/result.h"

namespace norvane::overlay {

// Resizes the window to width x height logical pixels and moves it to the top centre of the
// primary monitor (monitor 0 when none is marked primary): x = max((monitor width - width) / 2, 0)
// and y = 10, relative to that monitor's top left. Without any monitor it is resized only.
void position_overlay_top_center(GtkWindow* window, int width, int height);

// Turns the window into the panel kept under the label "overlay". On a Wayland display: a
// layer-shell surface on the overlay layer, shown without taking the keyboard. On an X11 display:
// undecorated, keep-above, sticky, utility hint, out of taskbar and pager, not resizable;
// presented once (with focus), promoted again 800 ms later, with the active-application watcher
// started and "demands attention" asked off whenever the window manager sets it. A window that
// cannot become a panel (not a toplevel, or a Wayland display without the layer shell) is left
// hidden, a warning is logged and no panel and no watcher exist afterwards.
void configure_floating_overlay(GtkWindow* window);

// Shows and raises the panel without taking the input focus, also above another application's
// active full-screen window (see stacking.h). Main thread only; does nothing while no panel
// exists.
void promote_overlay();

// Records whether the panel should be hidden from screen capture and logs the request. Fails
// with "overlay panel not initialised" while no panel exists. No X11 or Wayland facility can
// exclude a window from capture, so the flag only changes what is reported.
// Spelled out as Result<Unit> (= Status): Xlib defines a macro named Status.
norvane::Result<norvane::Unit> set_screen_share_hidden(bool hidden);

// True when this desktop can really keep the panel out of screen capture (never on X11 or
// Wayland today); the bridge reports it as `capabilities.screenShareHiding`.
bool screen_share_hiding_supported();

// Connects once to the audio server and logs its name, default source and default sink. A
// missing server is logged, never fatal. Returns within a few seconds whatever the server does.
void request_media_permissions();

// Starts the watcher unless it runs: on an X connection of its own it takes in the window
// manager's notifications about the root window's `_NET_ACTIVE_WINDOW` and the active window's
// `_NET_WM_STATE`, from the main loop, and promotes the panel when the active window's process
// changed or that window went full screen or back (see active_watch.h). Nothing is polled.
void install_active_app_observer();

// Stops the watcher and closes its connection; it can be started again.
void stop_active_app_observer();

// What the active-application watcher has done so far, for diagnostics and benchmarks.
struct ActiveAppWatcherStats {
  bool running = false;
  std::uint64_t notices = 0;     // notifications taken in
  std::uint64_t promotions = 0;  // promotions they led to
};
ActiveAppWatcherStats active_app_watcher_stats();

// True once `configure_floating_overlay` made a panel.
bool has_overlay_panel();

}  // namespace norvane::overlay
