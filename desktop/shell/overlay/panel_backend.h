#pragma once
// How the panel floats above other windows, chosen once at start from what the session offers:
// a layer-shell surface on the compositor's overlay layer (KWin, wlroots compositors such as
// Sway), which stays above every full-screen window, or an X11 keep-above window (X11 sessions,
// and XWayland where the compositor has no layer shell, as under GNOME's mutter). Plain logic.

#include <functional>
#include <string>

namespace norvane::overlay {

enum class PanelBackend { kX11, kLayerShell };

// The name the environment setting and the log use: "x11" or "layer-shell".
const char* backend_name(PanelBackend backend);

// What the session offers, read before the display is opened.
struct PanelSession {
  const char* forced = nullptr;  // NORVANE_PANEL_BACKEND, null when unset
  bool wayland_display = false;  // WAYLAND_DISPLAY names a compositor
  // Whether that compositor announces zwlr_layer_shell_v1: asked only when the answer matters,
  // as it takes a connection to the compositor.
  std::function<bool()> offers_layer_shell;
  bool layer_shell_built = false;  // this build has gtk-layer-shell
};

struct PanelBackendChoice {
  PanelBackend backend = PanelBackend::kX11;
  std::string why;  // one line for the log
};

// The layer shell wherever it can work, else X11. NORVANE_PANEL_BACKEND=x11 forces X11;
// =layer-shell forces the layer shell only where it can work (a layer-shell request to a
// compositor without one would show an ordinary window that full-screen windows cover), and the
// reason says why it was refused. Any other value is ignored with a note.
PanelBackendChoice choose_panel_backend(const PanelSession& session);

// The GDK backend that opens the display the panel needs.
const char* gdk_backend_for(PanelBackend backend);

}  // namespace norvane::overlay
