// Pointer and keyboard input through KWin's own input stack (org_kde_kwin_fake_input), for
// tests on a KWin session: what a person's mouse and keyboard would do, unlike XTEST, which
// reaches X11 windows only.
//   fake_input STEP...   STEP: move X Y | down | up | type TEXT | pause MS
// "down" and "up" are the left button; TEXT is lower-case letters, digits, '.', '@' and '-'.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

namespace {

org_kde_kwin_fake_input* g_fake = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0)
    g_fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kListener{on_global, on_global_remove};

// The evdev key for a character, and whether it needs shift.
bool key_for(char c, uint32_t& key, bool& shift) {
  static const char* const kRows[] = {"1234567890-", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const uint32_t kFirst[] = {KEY_1, KEY_Q, KEY_A, KEY_Z};
  shift = false;
  for (int row = 0; row < 4; ++row)
    if (const char* at = std::strchr(kRows[row], c); at && c) {
      key = kFirst[row] + static_cast<uint32_t>(at - kRows[row]);
      return true;
    }
  if (c == '.') return key = KEY_DOT, true;
  if (c == '@') return key = KEY_2, shift = true, true;
  return false;
}

void press(wl_display* display, uint32_t key, bool down) {
  org_kde_kwin_fake_input_keyboard_key(g_fake, key, down ? 1 : 0);
  wl_display_roundtrip(display);
}

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "fake_input: no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, nullptr);
  wl_display_roundtrip(display);
  if (!g_fake) {
    std::fprintf(stderr, "fake_input: the compositor offers no org_kde_kwin_fake_input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(g_fake, "norvane tests", "drives the desktop in a test");
  std::vector<std::string> steps(argv + 1, argv + argc);
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    if (step == "move" && i + 2 < steps.size()) {
      org_kde_kwin_fake_input_pointer_motion_absolute(
          g_fake, wl_fixed_from_int(std::atoi(steps[i + 1].c_str())),
          wl_fixed_from_int(std::atoi(steps[i + 2].c_str())));
      i += 2;
    } else if (step == "down" || step == "up") {
      org_kde_kwin_fake_input_button(g_fake, BTN_LEFT, step == "down" ? 1 : 0);
    } else if (step == "type" && i + 1 < steps.size()) {
      for (char c : steps[++i]) {
        uint32_t key = 0;
        bool shift = false;
        if (!key_for(c, key, shift)) {
          std::fprintf(stderr, "fake_input: cannot type '%c'\n", c);
          return 2;
        }
        if (shift) press(display, KEY_LEFTSHIFT, true);
        press(display, key, true);
        press(display, key, false);
        if (shift) press(display, KEY_LEFTSHIFT, false);
      }
    } else if (step == "pause" && i + 1 < steps.size()) {
      usleep(static_cast<useconds_t>(std::atoi(steps[++i].c_str())) * 1000);
    } else {
      std::fprintf(stderr, "fake_input: unknown step '%s'\n", step.c_str());
      return 2;
    }
    // Each step reaches the compositor before the next: a drag is a sequence, not one event.
    wl_display_roundtrip(display);
  }
  org_kde_kwin_fake_input_destroy(g_fake);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
