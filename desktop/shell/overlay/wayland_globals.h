#pragma once
// What the session's Wayland compositor offers, asked before GTK opens a display.

#include <string_view>

namespace norvane::overlay {

// True when the compositor named by WAYLAND_DISPLAY announces the global `interface`; false
// when there is none or it cannot be reached. One short connection of its own.
bool compositor_offers(std::string_view interface);

}  // namespace norvane::overlay
