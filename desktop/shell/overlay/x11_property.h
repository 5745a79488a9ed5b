#pragma once
// Reading 32-bit window properties (window ids, atoms, cardinals) with Xlib.

#include <X11/Xlib.h>

#include <optional>
#include <vector>

namespace norvane::overlay {

// Up to `max_items` items of `property` on `window` when it has type `type` and format 32 (an
// empty list when the window does not carry it); nullopt when the request failed, typically
// because the window is gone. The caller keeps X errors from ending the process.
std::optional<std::vector<unsigned long>> read_property32(Display* display, Window window,
                                                          Atom property, Atom type,
                                                          long max_items = 1);

}  // namespace norvane::overlay
