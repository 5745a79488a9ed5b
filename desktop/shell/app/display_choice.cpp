/*
 * Decides whether GDK_BACKEND may stay for the backend the panel needs, and when no display opens,
 * says which display variable is missing.
 */
#include "app/display_choice.h"

#include <string_view>

#include <fmt/format.h>

namespace norvane {

std::optional<std::string> gdk_backend_to_drop(const char* gdk_backend, std::string_view wanted) {
  if (!gdk_backend) return std::nullopt;
  const std::string_view backends(gdk_backend);
  // Set but empty: it is still dropped, but with an empty note because there is nothing worth
  // logging.
  if (backends.empty()) return std::string();
  // Kept only when the list names wanted first. The index stays in range because starts_with
  // guarantees the length and an equal length was already caught by ==. Example: "x11,wayland"
  // stays for x11, "x11wayland" does not.
  if (backends == wanted || (backends.starts_with(wanted) && backends[wanted.size()] == ','))
    return std::nullopt;
  if (wanted == "wayland")
    return fmt::format(
        "GDK_BACKEND={} ignored: the panel is a layer-shell surface of this Wayland compositor "
        "(NORVANE_PANEL_BACKEND=x11 opens X11 instead)",
        backends);
  return fmt::format(
      "GDK_BACKEND={} ignored: the panel floats above other windows only through X11 "
      "(XWayland on a Wayland session)",
      backends);
}

std::string no_display_message(const char* display, const char* wayland_display) {
  // DISPLAY is checked first, so a set DISPLAY is reported even on a Wayland session.
  if (display && *display) return fmt::format("cannot open the X display \"{}\"", display);
  if (wayland_display && *wayland_display) {
    return "this Wayland session has no XWayland (DISPLAY is not set). The panel needs X11 to "
           "float above other windows: install XWayland (Debian package xwayland) or enable it "
           "in your compositor, or log in to an X11 session";
  }
  return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set. Start Norvane from your "
         "desktop session";
}

}  // namespace norvane
