#include "overlay/wayland_globals.h"

#include <cstdlib>
#include <string>

#include <wayland-client.h>

namespace norvane::overlay {

namespace {

struct Search {
  std::string_view interface;
  bool found = false;
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* search = static_cast<Search*>(data);
  if (search->interface == interface) search->found = true;
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kListener{on_global, on_global_remove};

}  // namespace

bool compositor_offers(std::string_view interface) {
  // Unset, libwayland would try "wayland-0", which may be another session's.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  Search search{interface};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &search);
  // The compositor announces every global in answer to the registry request.
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return answered && search.found;
}

}  // namespace norvane::overlay
