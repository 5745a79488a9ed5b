/*
 * Checks display_choice by table: which GDK_BACKEND values are kept or dropped for an X11 or a
 * layer-shell panel, that each dropped value's note names it, and which reason no_display_message
 * gives for each mix of set, empty and unset variables.
 */
#include "app/display_choice.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(DisplayChoice, GdkBackendStaysOnlyWhenItOpensX11First) {
  struct Case {
    const char* value;
    bool dropped;
  };
  // Only an unset value, an exact "x11", or one starting with "x11," stays; "x11wayland" is
  // dropped because the name must end at a comma.
  const Case cases[] = {
      {nullptr, false}, {"x11", false},     {"x11,wayland", false},
      {"", true},       {"wayland", true},  {"wayland,x11", true},
      {"*", true},      {"broadway", true}, {"x11wayland", true},
  };
  for (const auto& c : cases) {
    const auto note = gdk_backend_to_drop(c.value);
    EXPECT_EQ(note.has_value(), c.dropped) << (c.value ? c.value : "unset");
    // Unset and empty values are skipped here, since an empty value is dropped with an empty note,
    // which is checked below.
    if (note && c.value && *c.value) {
      EXPECT_EQ(note->find(std::string("GDK_BACKEND=") + c.value + " ignored"), 0u) << *note;
    }
  }
  EXPECT_EQ(gdk_backend_to_drop(""), std::string());
}

TEST(DisplayChoice, ALayerShellPanelKeepsOnlyAGdkBackendThatOpensWaylandFirst) {
  struct Case {
    const char* value;
    bool dropped;
  };
  // With wanted set to "wayland" the rule mirrors the X11 one: "waylandx" is dropped, and so is
  // "x11,wayland" because Wayland is not first.
  const Case cases[] = {
      {nullptr, false}, {"wayland", false},    {"wayland,x11", false},
      {"x11", true},    {"x11,wayland", true}, {"waylandx", true},
      {"*", true},
  };
  for (const auto& c : cases) {
    const auto note = gdk_backend_to_drop(c.value, "wayland");
    EXPECT_EQ(note.has_value(), c.dropped) << (c.value ? c.value : "unset");
    if (note) {
      // Every dropped value's note here must come from the layer-shell text, not the X11 one.
      EXPECT_NE(note->find("layer-shell surface"), std::string::npos) << *note;
    }
  }
}

TEST(DisplayChoice, NoDisplayMessageNamesWhatIsMissing) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* starts;
  };
  // A non-empty DISPLAY wins whatever WAYLAND_DISPLAY holds, and an empty variable counts as
  // unset.
  const Case cases[] = {
      {":7", "wayland-0", "cannot open the X display \":7\""},
      {":7", nullptr, "cannot open the X display \":7\""},
      {nullptr, "wayland-0", "this Wayland session has no XWayland (DISPLAY is not set)"},
      {"", "wayland-0", "this Wayland session has no XWayland (DISPLAY is not set)"},
      {nullptr, nullptr, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"", "", "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  for (const auto& c : cases) {
    const auto message = no_display_message(c.display, c.wayland);
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the expected text.
    EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
  }
}

}  // namespace
}  // namespace norvane
