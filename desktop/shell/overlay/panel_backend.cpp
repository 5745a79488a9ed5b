/*
 * Picks the panel backend from a session description. The NORVANE_PANEL_BACKEND setting can force
 * x11 outright, or ask for layer-shell, which is granted only when the build, a Wayland display
 * and the compositor's offer all allow it. Without a valid setting, layer-shell wins whenever it
 * can work. Each choice carries a readable reason for the log.
 */
#include "overlay/panel_backend.h"

#include <string_view>

#include <fmt/format.h>

namespace norvane::overlay {

namespace {

constexpr std::string_view kSetting = "NORVANE_PANEL_BACKEND";

// Why the layer shell cannot work here; empty when it can.
std::string layer_shell_missing(const PanelSession& s) {
  if (!s.layer_shell_built) return "this build has no gtk-layer-shell";
  if (!s.wayland_display) return "not a Wayland session";
  // The probe is a callable, run last and only when the cheaper checks passed; a null one counts
  // as no offer.
  if (!s.offers_layer_shell || !s.offers_layer_shell())
    return "the compositor offers no zwlr_layer_shell_v1";
  return {};
}

}  // namespace

const char* backend_name(PanelBackend backend) {
  return backend == PanelBackend::kLayerShell ? "layer-shell" : "x11";
}

const char* gdk_backend_for(PanelBackend backend) {
  return backend == PanelBackend::kLayerShell ? "wayland" : "x11";
}

PanelBackendChoice choose_panel_backend(const PanelSession& s) {
  const std::string_view forced = s.forced ? s.forced : "";
  if (forced == "x11") return {PanelBackend::kX11, fmt::format("{}=x11", kSetting)};
  const std::string missing = layer_shell_missing(s);
  if (forced == "layer-shell") {
    if (missing.empty())
      return {PanelBackend::kLayerShell, fmt::format("{}=layer-shell", kSetting)};
    return {PanelBackend::kX11, fmt::format("{}=layer-shell refused: {}", kSetting, missing)};
  }
  // Any other non-empty value falls through to the automatic choice, with a note appended to its
  // reason.
  const std::string note =
      forced.empty() ? std::string()
                     : fmt::format(" ({}={} ignored: x11 or layer-shell)", kSetting, forced);
  if (missing.empty())
    return {PanelBackend::kLayerShell, "the compositor offers zwlr_layer_shell_v1" + note};
  return {PanelBackend::kX11, missing + note};
}

}  // namespace norvane::overlay
