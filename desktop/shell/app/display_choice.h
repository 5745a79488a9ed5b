#pragma once
// Which display the program opens. The panel needs X11 (keep-above, sticky, the active-window
// watcher), so GDK's X11 backend is the only one allowed: on a Wayland session that is XWayland.
// A session that offers no X display gets a clear refusal instead of a window nobody sees.

#include <optional>
#include <string>

namespace norvane {

// GDK_BACKEND (null when unset) overrides the allowed backends: a value that does not name x11
// first would open a Wayland window or none at all. Empty when it can stay; otherwise it is
// dropped from this process's environment and the text says why (empty text: nothing to log).
std::optional<std::string> gdk_backend_to_drop(const char* gdk_backend);

// Why no display could be opened, from DISPLAY and WAYLAND_DISPLAY (null or empty when unset).
std::string no_display_message(const char* display, const char* wayland_display);

}  // namespace norvane
