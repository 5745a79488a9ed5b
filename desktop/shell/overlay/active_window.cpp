/*
 * Watches the X11 active window on a connection of its own: open() connects, interns the EWMH
 * atoms and selects property changes on the root window, follow() moves a second selection to the
 * active window, and next_notice() turns queued PropertyNotify events into notices. describe()
 * reads a window's _NET_WM_STATE and _NET_WM_PID, with the X-Resource extension as fallback for
 * the pid. X errors on these connections, such as those from a window that vanished, are swallowed
 * by a process-wide handler that hands every other connection's errors on.
 */
#include "overlay/active_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "overlay/x11_property.h"

namespace norvane::overlay {
namespace {

// Xlib's error handler is one per process and GDK relies on its own for its connection, so ours
// only absorbs errors of the watcher's connections and hands everything else on unchanged.
constexpr int kMaxWatchedDisplays = 4;
std::atomic<Display*> g_watched[kMaxWatchedDisplays];
XErrorHandler g_previous_handler = nullptr;

// Returning 0 drops the error; an unregistered connection goes to the handler installed before, or
// is dropped when there was none.
int absorb_watcher_errors(Display* display, XErrorEvent* event) {
  for (auto& watched : g_watched) {
    if (watched.load() == display) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void watch_errors_of(Display* display) {
  static std::once_flag installed;
  // Installed once per process, keeping the previous handler for chaining.
  std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(absorb_watcher_errors); });
  for (auto& watched : g_watched) {
    Display* expected = nullptr;
    // Takes the first free slot; with all four taken the display stays unregistered and its errors
    // reach the previous handler.
    if (watched.compare_exchange_strong(expected, display)) return;
  }
}

void unwatch_errors_of(Display* display) {
  for (auto& watched : g_watched) {
    // Frees only the slot holding this display; an unregistered display changes nothing.
    Display* expected = display;
    if (watched.compare_exchange_strong(expected, nullptr)) return;
  }
}

}  // namespace

// nullopt when the request fails, as for a window that is gone; an empty vector when the property
// is missing or has another type or format; else up to max_items values.
std::optional<std::vector<unsigned long>> read_property32(Display* display, Window window,
                                                          Atom property, Atom type,
                                                          long max_items) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, max_items, False, type, &actual_type,
                         &actual_format, &items, &bytes_after, &data) != Success) {
    return std::nullopt;
  }
  std::vector<unsigned long> values;
  // Format-32 items are returned as longs whatever the protocol width.
  if (data && actual_type == type && actual_format == 32) {
    const auto* first = reinterpret_cast<const unsigned long*>(data);
    values.assign(first, first + items);
  }
  if (data) XFree(data);
  return values;
}

// One connection's handles: atoms interned at open, and followed, the window whose property
// changes are selected now.
struct ActiveWindowMonitor::State {
  Display* display = nullptr;
  Window root = None;
  Atom active_window = None;
  Atom wm_pid = None;
  Atom wm_state = None;
  Atom full_screen = None;
  Atom stacking = None;
  bool has_xres = false;
  Window followed = None;
};

Result<std::unique_ptr<ActiveWindowMonitor>> ActiveWindowMonitor::open(
    const std::string& display_name) {
  // An empty name passes nullptr, so Xlib takes the DISPLAY variable, and the error text then
  // names what XDisplayName reports.
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    return Error{fmt::format("cannot open X display \"{}\"",
                             display_name.empty() ? XDisplayName(nullptr) : display_name)};
  }
  // Registered before the first request, so no error on this connection can reach GDK's handler.
  watch_errors_of(display);
  auto state = std::make_unique<State>();
  state->display = display;
  state->root = DefaultRootWindow(display);
  state->active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  state->wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  state->wm_state = XInternAtom(display, "_NET_WM_STATE", False);
  state->stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
  state->full_screen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // XResQueryClientIds needs version 1.2 or later; without it client_pid has no fallback and gives
  // -1.
  state->has_xres = XResQueryExtension(display, &event_base, &error_base) &&
                    XResQueryVersion(display, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 2));
  // This connection's own selection: it leaves GTK's and every other client's untouched.
  XSelectInput(display, state->root, PropertyChangeMask);
  XFlush(display);
  return std::unique_ptr<ActiveWindowMonitor>(new ActiveWindowMonitor(std::move(state)));
}

ActiveWindowMonitor::ActiveWindowMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

ActiveWindowMonitor::~ActiveWindowMonitor() {
  XCloseDisplay(state_->display);
  // The slot is freed only after closing, so errors flushed out while the connection closes are
  // still absorbed.
  unwatch_errors_of(state_->display);
}

unsigned long ActiveWindowMonitor::active_window() {
  State& s = *state_;
  // The window manager may name no window (None) between two switches.
  const auto active = read_property32(s.display, s.root, s.active_window, XA_WINDOW);
  return active && !active->empty() ? active->front() : None;
}

ActiveWindow ActiveWindowMonitor::describe(unsigned long window) {
  State& s = *state_;
  if (window == None) return {};
  ActiveWindow result;
  const auto states = read_property32(s.display, window, s.wm_state, XA_ATOM, 32);
  if (states && std::find(states->begin(), states->end(), s.full_screen) != states->end())
    result.full_screen_window = window;
  // A failed request: the window is gone, and XRes would still name the client that once
  // owned the id.
  const auto pid = read_property32(s.display, window, s.wm_pid, XA_CARDINAL);
  // Also drops a full-screen state read just before: a gone window describes as {}, pid -1.
  if (!pid) return {};
  // A missing _NET_WM_PID reads as an empty vector and is passed as 0, so client_pid asks XRes.
  result.pid = client_pid(window, pid->empty() ? 0 : pid->front());
  return result;
}

void ActiveWindowMonitor::follow(unsigned long window) {
  State& s = *state_;
  // Either window may be gone by now: the error is absorbed on this connection.
  if (s.followed != None && s.followed != window) XSelectInput(s.display, s.followed, NoEventMask);
  if (window != None) XSelectInput(s.display, window, PropertyChangeMask);
  XFlush(s.display);
  s.followed = window;
}

int ActiveWindowMonitor::read() {
  return describe(active_window()).pid;
}

int ActiveWindowMonitor::fd() const {
  return ConnectionNumber(state_->display);
}

std::optional<ActiveWindowNotice> ActiveWindowMonitor::next_notice() {
  State& s = *state_;
  // Returns at the first event of interest and leaves later ones queued for the next call; every
  // other event is discarded.
  while (XPending(s.display) > 0) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type != PropertyNotify) continue;
    const XPropertyEvent& change = event.xproperty;
    if (change.window == s.root && change.atom == s.active_window)
      return ActiveWindowNotice{ActiveWindowNotice::Kind::kActiveWindow, 0};
    if (change.window == s.root && change.atom == s.stacking)
      return ActiveWindowNotice{ActiveWindowNotice::Kind::kStacking, 0};
    // Any non-root window's state change is passed on, including late ones from a window followed
    // before; the watcher sorts those out by id.
    if (change.window != s.root && change.atom == s.wm_state)
      return ActiveWindowNotice{ActiveWindowNotice::Kind::kWindowState, change.window};
  }
  return std::nullopt;
}

// A positive _NET_WM_PID wins; otherwise the first positive pid XRes reports, and -1 when there is
// none or XRes is missing.
int ActiveWindowMonitor::client_pid(unsigned long window, unsigned long wm_pid) {
  State& s = *state_;
  if (wm_pid > 0) return static_cast<int>(wm_pid);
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
