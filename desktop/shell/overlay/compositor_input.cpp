// Pointer and keyboard input through the compositor's own input stack, for tests: what a
// person's mouse and keyboard would do, unlike XTEST, which reaches X11 windows only. KWin's
// fake input (pointer and keys) or, on wlroots compositors such as Sway, a virtual pointer
// (keys there come from wtype).
//   compositor_input STEP...   STEP: move X Y | down | up | type TEXT | pause MS
// "down" and "up" are the left button; TEXT is lower-case letters, digits, '.', '@' and '-'
// (KWin only). Positions are on a 1280x800 screen, the harness's.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

constexpr uint32_t kScreenWidth = 1280;
constexpr uint32_t kScreenHeight = 800;

struct Globals {
  org_kde_kwin_fake_input* fake = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0)
    g->fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    g->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kListener{on_global, on_global_remove};

// The evdev key for a character, and whether it needs shift.
bool key_for(char c, uint32_t& key, bool& shift) {
  static const char* const kRows[] = {"1234567890-", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const uint32_t kFirst[] = {KEY_1, KEY_Q, KEY_A, KEY_Z};
  shift = false;
  if (c == '.') return key = KEY_DOT, true;
  if (c == '@') return key = KEY_2, shift = true, true;
  for (int row = 0; row < 4; ++row)
    if (const char* at = std::strchr(kRows[row], c); at && c) {
      key = kFirst[row] + static_cast<uint32_t>(at - kRows[row]);
      return true;
    }
  return false;
}

uint32_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// One input device of the compositor's.
class Input {
 public:
  explicit Input(const Globals& g) : fake_(g.fake) {
    if (!fake_ && g.pointers)
      pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.pointers, nullptr);
    if (fake_)
      org_kde_kwin_fake_input_authenticate(fake_, "norvane tests", "drives a test desktop");
  }
  ~Input() {
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
  }
  bool usable() const { return fake_ || pointer_; }

  void move(int x, int y) {
    if (fake_) {
      org_kde_kwin_fake_input_pointer_motion_absolute(fake_, wl_fixed_from_int(x),
                                                      wl_fixed_from_int(y));
      return;
    }
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), static_cast<uint32_t>(x),
                                            static_cast<uint32_t>(y), kScreenWidth, kScreenHeight);
    zwlr_virtual_pointer_v1_frame(pointer_);
  }
  void button(bool down) {
    if (fake_) {
      org_kde_kwin_fake_input_button(fake_, BTN_LEFT, down ? 1 : 0);
      return;
    }
    zwlr_virtual_pointer_v1_button(pointer_, now_ms(), BTN_LEFT, down ? 1 : 0);
    zwlr_virtual_pointer_v1_frame(pointer_);
  }
  bool can_type() const { return fake_; }
  void key(uint32_t key, bool down) {
    org_kde_kwin_fake_input_keyboard_key(fake_, key, down ? 1 : 0);
  }

 private:
  org_kde_kwin_fake_input* fake_;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "compositor_input: no Wayland display\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &globals);
  wl_display_roundtrip(display);
  int status = 0;
  {
    Input input(globals);
    if (!input.usable()) {
      std::fprintf(stderr,
                   "compositor_input: the compositor offers no fake input or virtual pointer\n");
      return 1;
    }
    wl_display_roundtrip(display);
    const std::vector<std::string> steps(argv + 1, argv + argc);
    for (size_t i = 0; i < steps.size() && status == 0; ++i) {
      const std::string& step = steps[i];
      if (step == "move" && i + 2 < steps.size()) {
        input.move(std::atoi(steps[i + 1].c_str()), std::atoi(steps[i + 2].c_str()));
        i += 2;
      } else if (step == "down" || step == "up") {
        input.button(step == "down");
      } else if (step == "type" && i + 1 < steps.size()) {
        for (char c : steps[++i]) {
          uint32_t key = 0;
          bool shift = false;
          if (!input.can_type() || !key_for(c, key, shift)) {
            std::fprintf(stderr, "compositor_input: cannot type '%c' here\n", c);
            status = 2;
            break;
          }
          if (shift) input.key(KEY_LEFTSHIFT, true);
          input.key(key, true);
          wl_display_roundtrip(display);
          input.key(key, false);
          if (shift) input.key(KEY_LEFTSHIFT, false);
          wl_display_roundtrip(display);
        }
      } else if (step == "pause" && i + 1 < steps.size()) {
        usleep(static_cast<useconds_t>(std::atoi(steps[++i].c_str())) * 1000);
      } else {
        std::fprintf(stderr, "compositor_input: unknown step '%s'\n", step.c_str());
        status = 2;
      }
      // Each step reaches the compositor before the next: a drag is a sequence, not one event.
      wl_display_roundtrip(display);
    }
  }
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
