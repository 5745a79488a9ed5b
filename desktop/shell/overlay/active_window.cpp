#include "overlay/active_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace norvane::overlay {
namespace {

// Xlib's error handler is one per process and GDK relies on its own for its connection, so ours
// only absorbs errors of the watcher's connections and hands everything else on unchanged.
constexpr int kMaxWatchedDisplays = 4;
std::atomic<Display*> g_watched[kMaxWatchedDisplays];
XErrorHandler g_previous_handler = nullptr;

int absorb_watcher_errors(Display* display, XErrorEvent* event) {
  for (auto& watched : g_watched) {
    if (watched.load() == display) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void watch_errors_of(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(absorb_watcher_errors); });
  for (auto& watched : g_watched) {
    Display* expected = nullptr;
    if (watched.compare_exchange_strong(expected, display)) return;
  }
}

void unwatch_errors_of(Display* display) {
  for (auto& watched : g_watched) {
    Display* expected = display;
    if (watched.compare_exchange_strong(expected, nullptr)) return;
  }
}

enum class Read { kFound, kAbsent, kNoWindow };

// One 32-bit item of `property` on `window`. kAbsent: the window exists but does not carry it
// (or carries another type); kNoWindow: the request failed, typically because the window is gone.
Read read_cardinal(Display* display, Window window, Atom property, Atom type, unsigned long& out) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type,
                                        &actual_format, &items, &bytes_after, &data);
  if (status != Success) return Read::kNoWindow;
  const bool found = data && actual_type == type && actual_format == 32 && items == 1;
  // Format-32 items are returned as longs whatever the protocol width.
  if (found) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return found ? Read::kFound : Read::kAbsent;
}

}  // namespace

struct ActiveWindowPid::State {
  Display* display = nullptr;
  Window root = None;
  Atom active_window = None;
  Atom wm_pid = None;
  bool has_xres = false;
};

Result<std::unique_ptr<ActiveWindowPid>> ActiveWindowPid::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    return Error{fmt::format("cannot open X display \"{}\"",
                             display_name.empty() ? XDisplayName(nullptr) : display_name)};
  }
  watch_errors_of(display);
  auto state = std::make_unique<State>();
  state->display = display;
  state->root = DefaultRootWindow(display);
  state->active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  state->wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  state->has_xres = XResQueryExtension(display, &event_base, &error_base) &&
                    XResQueryVersion(display, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 2));
  return std::unique_ptr<ActiveWindowPid>(new ActiveWindowPid(std::move(state)));
}

ActiveWindowPid::ActiveWindowPid(std::unique_ptr<State> state) : state_(std::move(state)) {}

ActiveWindowPid::~ActiveWindowPid() {
  XCloseDisplay(state_->display);
  unwatch_errors_of(state_->display);
}

int ActiveWindowPid::read() {
  State& s = *state_;
  unsigned long window = None;
  // The window manager may name no window (None) between two switches.
  if (read_cardinal(s.display, s.root, s.active_window, XA_WINDOW, window) != Read::kFound ||
      window == None) {
    return -1;
  }
  unsigned long pid = 0;
  switch (read_cardinal(s.display, window, s.wm_pid, XA_CARDINAL, pid)) {
    case Read::kFound:
      if (pid > 0) return static_cast<int>(pid);
      break;
    case Read::kNoWindow:
      // XRes would still name the client that once owned the id.
      return -1;
    case Read::kAbsent:
      break;
  }
  if (!s.has_xres) return -1;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  int result = -1;
  if (XResQueryClientIds(s.display, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && result < 0; ++i) {
      const pid_t client_pid = XResGetClientPid(&values[i]);
      if (client_pid > 0) result = client_pid;
    }
    XResClientIdsDestroy(count, values);
  }
  return result;
}

}  // namespace norvane::overlay
