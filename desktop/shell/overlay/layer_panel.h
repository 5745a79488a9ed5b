#pragma once
// The panel as a layer-shell surface on the compositor's overlay layer (KWin, wlroots compositors
// such as Sway): above every full-screen window and on every workspace by the layer's nature, so
// nothing needs raising. It has no position of its own: moves and drags set its margins (see
// layer_placement.h). Main thread only. Without gtk-layer-shell in the build, no window is a
// layer panel and these do nothing.

#include <gtk/gtk.h>

namespace norvane::overlay {

// Whether this build can make layer-shell panels.
bool layer_shell_built();

// Whether the session's compositor offers the layer shell; asked before GTK opens a display.
bool layer_shell_offered();

// Makes the window, not yet realized and sized by its size request, a layer surface on the
// overlay layer of the primary (else the first) monitor: anchored to the top edge, centred,
// 10 px down, keyboard focus only when the user clicks into it. False when it cannot be.
bool make_layer_panel(GtkWindow* window);

// True for a window `make_layer_panel` made.
bool is_layer_panel(GtkWindow* window);

// Puts the panel's top left at (x, y) of the whole screen, logical pixels.
void move_layer_panel(GtkWindow* window, int x, int y);

// Resizes it as `resize_on_screen` does, within its monitor; a centred panel stays centred.
void resize_layer_panel(GtkWindow* window, int width, int height);

// Moves the panel by the pointer's way from where it is now to where the button `button` (a GDK
// button mask) is released. A layer surface cannot be moved by the compositor, so the panel
// moves itself, once the button is up. False for a window that is no layer panel.
bool begin_layer_move(GtkWindow* window, GdkModifierType button);

}  // namespace norvane::overlay
