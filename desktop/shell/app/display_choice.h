#pragma once
// Which display the program opens: the one the panel's backend needs (see
// overlay/panel_backend.h), Wayland for a layer-shell panel, else X11 (XWayland on a Wayland
// session). GDK's other backends are not allowed. A session that offers no usable display gets a
// clear refusal instead of a window nobody sees.

#include <optional>
#include <string>
#include <string_view>

namespace norvane {

// GDK_BACKEND (null when unset) overrides the allowed backends: a value that does not name
// `wanted` ("x11" or "wayland") first would open another display or none at all. Empty when it
// can stay; otherwise it is dropped from this process's environment and the text says why (empty
// text: nothing to log).
std::optional<std::string> gdk_backend_to_drop(const char* gdk_backend,
                                               std::string_view wanted = "x11");

// Why no display could be opened, from DISPLAY and WAYLAND_DISPLAY (null or empty when unset).
std::string no_display_message(const char* display, const char* wayland_display);

}  // namespace norvane
