#include "overlay/panel_backend.h"

#include <gtest/gtest.h>

namespace norvane::overlay {
namespace {

constexpr auto kX11 = PanelBackend::kX11;
constexpr auto kLayer = PanelBackend::kLayerShell;

TEST(PanelBackend, LayerShellWhereverItWorksAndTheSettingDecidesWithinThat) {
  struct Case {
    const char* forced;
    bool wayland;
    bool offered;
    bool built;
    PanelBackend backend;
    const char* why;
  };
  const Case cases[] = {
      // KWin or Sway: the overlay layer.
      {nullptr, true, true, true, kLayer, "the compositor offers zwlr_layer_shell_v1"},
      // GNOME's mutter, an X11 session, a build without the library: XWayland or X11.
      {nullptr, true, false, true, kX11, "the compositor offers no zwlr_layer_shell_v1"},
      {nullptr, false, false, true, kX11, "not a Wayland session"},
      {nullptr, true, true, false, kX11, "this build has no gtk-layer-shell"},
      {"", true, true, true, kLayer, "the compositor offers zwlr_layer_shell_v1"},
      // Forced either way.
      {"x11", true, true, true, kX11, "NORVANE_PANEL_BACKEND=x11"},
      {"x11", false, false, false, kX11, "NORVANE_PANEL_BACKEND=x11"},
      {"layer-shell", true, true, true, kLayer, "NORVANE_PANEL_BACKEND=layer-shell"},
      // A layer surface the compositor cannot place would be an ordinary window.
      {"layer-shell", true, false, true, kX11,
       "NORVANE_PANEL_BACKEND=layer-shell refused: the compositor offers no zwlr_layer_shell_v1"},
      {"layer-shell", false, false, true, kX11,
       "NORVANE_PANEL_BACKEND=layer-shell refused: not a Wayland session"},
      {"layer-shell", true, true, false, kX11,
       "NORVANE_PANEL_BACKEND=layer-shell refused: this build has no gtk-layer-shell"},
      // Unknown values change nothing and say so.
      {"wayland", true, true, true, kLayer,
       "the compositor offers zwlr_layer_shell_v1 (NORVANE_PANEL_BACKEND=wayland ignored: x11 or "
       "layer-shell)"},
      {"X11", true, false, true, kX11,
       "the compositor offers no zwlr_layer_shell_v1 (NORVANE_PANEL_BACKEND=X11 ignored: x11 or "
       "layer-shell)"},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const auto offered = [&] {
      asked = true;
      return c.offered;
    };
    const auto choice = choose_panel_backend({c.forced, c.wayland, offered, c.built});
    const std::string label =
        std::string(c.forced ? c.forced : "unset") + " wayland=" + std::to_string(c.wayland) +
        " offered=" + std::to_string(c.offered) + " built=" + std::to_string(c.built);
    EXPECT_EQ(choice.backend, c.backend) << label;
    EXPECT_EQ(choice.why, c.why) << label;
    // The compositor is asked only where its answer decides: never when X11 is forced, outside
    // a Wayland session or without the library.
    const bool matters =
        std::string_view(c.forced ? c.forced : "") != "x11" && c.wayland && c.built;
    EXPECT_EQ(asked, matters) << label;
  }
}

TEST(PanelBackend, NamesAndDisplays) {
  EXPECT_STREQ(backend_name(kLayer), "layer-shell");
  EXPECT_STREQ(backend_name(kX11), "x11");
  EXPECT_STREQ(gdk_backend_for(kLayer), "wayland");
  EXPECT_STREQ(gdk_backend_for(kX11), "x11");
}

}  // namespace
}  // namespace norvane::overlay
