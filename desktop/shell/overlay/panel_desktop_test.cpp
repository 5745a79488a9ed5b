// The panel on a real X server with openbox (started by tests/harness/with-desktop-overlay):
// placement, window-manager states, raising on activation without focus, recovery from being
// hidden, the capture flag, and the start-up audio check against a real PulseAudio server.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "overlay/active_window.h"
#include "overlay/panel.h"
#include "overlay/placement.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace norvane::overlay {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> g_log;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gdk_set_allowed_backends("x11");  // XWayland on a Wayland desktop, as the program does
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    g_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    g_log->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("overlay", g_log));
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

std::vector<std::string> log_lines() {
  auto lines = g_log->last_formatted();
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

// Runs the GTK main loop until `done` holds or `limit` passes; the bound only keeps a broken
// run from hanging, it is not a speed requirement.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// What xprop and xwininfo would show, read over a connection of the test's own.
class XProbe {
 public:
  XProbe() : display_(XOpenDisplay(nullptr)) {}
  ~XProbe() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }

  std::vector<unsigned long> property(Window window, const char* name, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display_, window, atom(name), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
  }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  Window active_window() const {
    auto v = property(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? None : v[0];
  }
  bool has_state(Window window, const char* state) const {
    auto states = property(window, "_NET_WM_STATE", XA_ATOM);
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
  }
  bool on_all_desktops(Window window) const {
    auto desktop = property(window, "_NET_WM_DESKTOP", XA_CARDINAL);
    return !desktop.empty() && (desktop[0] & 0xFFFFFFFFUL) == 0xFFFFFFFFUL;
  }
  // Position of the window's top left on the root window, and its size.
  XRectangle geometry(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
    return {static_cast<short>(x), static_cast<short>(y),
            static_cast<unsigned short>(attributes.width),
            static_cast<unsigned short>(attributes.height)};
  }
  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }
  // True when `upper` is stacked above `lower` by the window manager.
  bool stacked_above(Window upper, Window lower) const {
    auto order = property(root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);  // bottom first
    auto u = std::find(order.begin(), order.end(), upper);
    auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
  }
  Window input_focus() const {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }

 private:
  Display* display_;
};

// Another X client in its own process, with a keep-above window of its own.
class Peer {
 public:
  explicit Peer(const char* option = nullptr) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(OVERLAY_TEST_PEER, OVERLAY_TEST_PEER, option, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_) fclose(stdout_);
  }
  pid_t pid() const { return pid_; }
  // Blocks until the peer reports its window mapped.
  Window wait_mapped() {
    unsigned long xid = 0;
    return stdout_ && std::fscanf(stdout_, "mapped %lu", &xid) == 1 ? xid : None;
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

// A window made the way the program makes its own: hidden, undecorated, 480 x 380.
GtkWindow* new_program_window(GtkWindowType type) {
  GtkWidget* window = gtk_window_new(type);
  gtk_window_set_title(GTK_WINDOW(window), "Norvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 380);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("panel"));
  gtk_widget_show(gtk_bin_get_child(GTK_BIN(window)));
  return GTK_WINDOW(window);
}

constexpr auto kSettle = std::chrono::seconds(5);

// The desktop the harness started (tests/harness/desktop-session).
std::string desktop() {
  const char* name = std::getenv("NORVANE_DESKTOP");
  return name && *name ? name : "openbox";
}

std::string hex(Window window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", window);
  return text;
}

int run_command(const std::string& command) {
  return std::system(command.c_str());
}

// Runs before any panel exists in this process (suites run in the order they are defined).
TEST(PanelFailure, AWindowThatCannotBeAPanelLeavesNoPanelAndNoWorker) {
  if (has_overlay_panel()) GTEST_SKIP() << "a panel already exists in this process";
  GtkWindow* popup = new_program_window(GTK_WINDOW_POPUP);
  configure_floating_overlay(popup);
  spin_for(std::chrono::milliseconds(1200));  // past the delayed promotion

  EXPECT_THAT(log_lines(), Contains("warning overlay: failed to convert window to NSPanel"));
  EXPECT_FALSE(has_overlay_panel());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup)));
  auto stealth = set_screen_share_hidden(true);
  ASSERT_FALSE(stealth.ok());
  EXPECT_EQ(stealth.error(), "overlay panel not initialised");
  promote_overlay();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup)));
  EXPECT_FALSE(active_app_watcher_stats().running);
  gtk_widget_destroy(GTK_WIDGET(popup));
}

int g_errors_passed_on = 0;
int count_error(Display*, XErrorEvent*) {
  ++g_errors_passed_on;
  return 0;
}

// Takes in the monitor's notices until one is `wanted`; false when none came within kSettle.
bool notice_until(ActiveWindowMonitor& monitor,
                  const std::function<bool(const ActiveWindowNotice&)>& wanted) {
  const auto end = Clock::now() + kSettle;
  while (Clock::now() < end) {
    pollfd readable{monitor.fd(), POLLIN, 0};
    poll(&readable, 1, 100);
    while (const auto notice = monitor.next_notice()) {
      if (wanted(*notice)) return true;
    }
  }
  return false;
}

// Runs before the panel's watcher opens its connection (definition order), so the monitor's error
// handler is installed on top of the counting one here, as it is on top of Xlib's or GDK's in the
// program, where an error reaching them ends the process.
TEST(ActiveWindowMonitor, NamesTheActiveProcessAndNotifiesChangesOfItAndOfTheFollowedWindow) {
  using Kind = ActiveWindowNotice::Kind;
  XProbe probe;
  XSetErrorHandler(count_error);
  auto opened = ActiveWindowMonitor::open("");
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& monitor = *opened.value();
  Display* x = probe.display();
  auto name_active = [&](Window window) {
    XChangeProperty(x, probe.root(), probe.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
    XSync(x, False);
  };
  auto activation_of = [&](Window window) {
    return notice_until(monitor, [&](const ActiveWindowNotice& n) {
      return n.kind == Kind::kActiveWindow && monitor.active_window() == window;
    });
  };

  // Without an option the peer keeps its _NET_WM_PID; with --no-pid only XRes can tell.
  for (const char* option : {static_cast<const char*>(nullptr), "--no-pid"}) {
    SCOPED_TRACE(option ? option : "with _NET_WM_PID");
    Peer peer(option);
    const Window peer_xid = peer.wait_mapped();
    ASSERT_NE(peer_xid, None);
    ASSERT_EQ(probe.property(peer_xid, "_NET_WM_PID", XA_CARDINAL).empty(), option != nullptr);
    name_active(peer_xid);
    EXPECT_TRUE(activation_of(peer_xid));
    EXPECT_EQ(monitor.read(), peer.pid());
  }
  name_active(None);
  EXPECT_TRUE(activation_of(None));
  EXPECT_EQ(monitor.read(), -1);

  // State changes of the followed window only; unmanaged windows, so no window manager interferes.
  const Window first = XCreateSimpleWindow(x, probe.root(), 0, 0, 1, 1, 0, 0, 0);
  const Window second = XCreateSimpleWindow(x, probe.root(), 0, 0, 1, 1, 0, 0, 0);
  XSync(x, False);
  auto set_full_screen = [&](Window window, bool on) {
    Atom full_screen = probe.atom("_NET_WM_STATE_FULLSCREEN");
    XChangeProperty(x, window, probe.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&full_screen), on ? 1 : 0);
    XSync(x, False);
  };
  monitor.follow(first);
  monitor.describe(first);  // a round trip: the server has taken in the selection
  set_full_screen(first, true);
  EXPECT_TRUE(notice_until(monitor, [&](const ActiveWindowNotice& n) {
    return n.kind == Kind::kWindowState && n.window == first;
  }));
  EXPECT_EQ(monitor.describe(first).full_screen_window, first);
  monitor.follow(second);
  monitor.describe(second);
  set_full_screen(first, false);
  set_full_screen(second, true);
  bool first_notified = false;
  EXPECT_TRUE(notice_until(monitor, [&](const ActiveWindowNotice& n) {
    first_notified = first_notified || n.window == first;
    return n.kind == Kind::kWindowState && n.window == second;
  }));
  EXPECT_FALSE(first_notified) << "the window followed before is still notified";

  // Windows that are gone: the X errors stay on the monitor's own connection.
  XDestroyWindow(x, second);
  XDestroyWindow(x, first);
  name_active(second);
  // mutter may put a window of its own choice back at once: the notice is all this waits for.
  EXPECT_TRUE(notice_until(
      monitor, [](const ActiveWindowNotice& n) { return n.kind == Kind::kActiveWindow; }));
  EXPECT_EQ(monitor.describe(second), ActiveWindow{});
  monitor.follow(first);
  monitor.follow(None);
  EXPECT_EQ(monitor.read(), -1);
  EXPECT_EQ(g_errors_passed_on, 0) << "errors of the monitor's connection reached the process";
}

class Panel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = new_program_window(GTK_WINDOW_TOPLEVEL);
    position_overlay_top_center(window_, kPanelWidth, kPanelHeight);
    configure_floating_overlay(window_);
    xid_ = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_)));
  }
  bool managed_above_and_sticky() const {
    return probe_.has_state(xid_, "_NET_WM_STATE_ABOVE") && probe_.on_all_desktops(xid_);
  }

  static inline GtkWindow* window_ = nullptr;
  static inline Window xid_ = None;
  XProbe probe_;
};

TEST_F(Panel, IsShownFocusedAtTopCentreAboveAndOnEveryWorkspace) {
  ASSERT_TRUE(
      spin_until([&] { return probe_.viewable(xid_) && managed_above_and_sticky(); }, kSettle));
  // The window manager may apply the position a moment after mapping.
  const int expected_x = std::max((probe_.screen_width() - kPanelWidth) / 2, 0);
  spin_until([&] { return probe_.geometry(xid_).x == expected_x; }, kSettle);
  const XRectangle at = probe_.geometry(xid_);
  EXPECT_EQ(at.x, expected_x);
  EXPECT_EQ(at.y, kTopMargin);
  EXPECT_EQ(at.width, kPanelWidth);
  EXPECT_EQ(at.height, kPanelHeight);
  EXPECT_TRUE(probe_.has_state(xid_, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(probe_.has_state(xid_, "_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_TRUE(spin_until([&] { return probe_.active_window() == xid_; }, kSettle))
      << "presented once with focus";
  EXPECT_THAT(log_lines(), Contains("info overlay: panel ready (visible=true level=above)"));
  EXPECT_TRUE(active_app_watcher_stats().running);
}

TEST_F(Panel, IsRaisedAboveANewlyActiveClientWithoutTakingTheFocus) {
  ASSERT_TRUE(spin_until([&] { return probe_.viewable(xid_); }, kSettle));
  Peer peer;
  const Window peer_xid = peer.wait_mapped();
  ASSERT_NE(peer_xid, None);
  // The window manager activates the new window and stacks it on top of the shared layer.
  ASSERT_TRUE(spin_until([&] { return probe_.active_window() == peer_xid; }, kSettle));
  const auto activated = Clock::now();
  ASSERT_TRUE(spin_until([&] { return probe_.stacked_above(xid_, peer_xid); }, kSettle));
  const auto raised_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - activated).count();
  RecordProperty("raised_after_ms", std::to_string(raised_ms));
  std::printf("panel raised %lld ms after the peer became active\n",
              static_cast<long long>(raised_ms));

  spin_for(std::chrono::milliseconds(800));  // a while longer: nothing may move the focus
  EXPECT_EQ(probe_.active_window(), peer_xid);
  EXPECT_NE(probe_.input_focus(), xid_);
  EXPECT_TRUE(probe_.stacked_above(xid_, peer_xid));
}

TEST_F(Panel, StaysAboveAFullScreenActiveClientWithoutTakingTheFocus) {
  ASSERT_TRUE(spin_until([&] { return probe_.viewable(xid_); }, kSettle));
  Peer call("--plain");
  const Window call_xid = call.wait_mapped();
  ASSERT_NE(call_xid, None);
  ASSERT_TRUE(spin_until([&] { return probe_.active_window() == call_xid; }, kSettle));
  ASSERT_EQ(run_command("wmctrl -i -r " + hex(call_xid) + " -b add,fullscreen && wmctrl -i -a " +
                        hex(call_xid)),
            0);
  ASSERT_TRUE(spin_until(
      [&] {
        return probe_.has_state(call_xid, "_NET_WM_STATE_FULLSCREEN") &&
               probe_.active_window() == call_xid;
      },
      kSettle));
  EXPECT_TRUE(spin_until([&] { return probe_.stacked_above(xid_, call_xid); }, kSettle))
      << "the full-screen window covers the panel";

  spin_for(std::chrono::milliseconds(800));  // a while longer: nothing may move the focus
  EXPECT_EQ(probe_.active_window(), call_xid);
  EXPECT_NE(probe_.input_focus(), xid_);
  EXPECT_TRUE(probe_.stacked_above(xid_, call_xid));
  EXPECT_TRUE(managed_above_and_sticky());
  EXPECT_TRUE(probe_.has_state(xid_, "_NET_WM_STATE_SKIP_TASKBAR"));

  // Back from full screen: the panel stays on top by keep-above alone, tied to no other window.
  ASSERT_EQ(run_command("wmctrl -i -r " + hex(call_xid) + " -b remove,fullscreen"), 0);
  ASSERT_TRUE(
      spin_until([&] { return !probe_.has_state(call_xid, "_NET_WM_STATE_FULLSCREEN"); }, kSettle));
  EXPECT_TRUE(spin_until(
      [&] { return probe_.property(xid_, "WM_TRANSIENT_FOR", XA_WINDOW).empty(); }, kSettle));
  EXPECT_TRUE(probe_.stacked_above(xid_, call_xid));
  EXPECT_EQ(probe_.active_window(), call_xid);
}

TEST_F(Panel, APromotionBringsBackAPanelHiddenByOtherMeans) {
  struct Case {
    const char* how;
    std::function<void(Display*, Window)> hide;
  };
  const Case cases[] = {
      {"iconified", [](Display* d, Window w) { XIconifyWindow(d, w, DefaultScreen(d)); }},
      {"withdrawn", [](Display* d, Window w) { XWithdrawWindow(d, w, DefaultScreen(d)); }},
  };
  // Another client is active and shares the panel's layer: the panel must come back on top of it
  // without taking the focus.
  Peer peer;
  const Window peer_xid = peer.wait_mapped();
  ASSERT_NE(peer_xid, None);
  ASSERT_TRUE(spin_until([&] { return probe_.active_window() == peer_xid; }, kSettle));
  // The watcher's own promotion first: coming after the hiding, it would undo it unasked.
  ASSERT_TRUE(spin_until([&] { return probe_.stacked_above(xid_, peer_xid); }, kSettle));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(spin_until([&] { return probe_.viewable(xid_); }, kSettle));
    const XRectangle before = probe_.geometry(xid_);
    c.hide(probe_.display(), xid_);
    XFlush(probe_.display());
    if (desktop() == "mutter" && std::string(c.how) == "iconified") {
      // mutter minimises only normal windows: the request is refused and the panel stays.
      spin_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(probe_.viewable(xid_));
      continue;
    }
    ASSERT_TRUE(spin_until([&] { return !probe_.viewable(xid_); }, kSettle));
    spin_for(std::chrono::milliseconds(200));  // let GTK take in the unmap as well

    promote_overlay();  // what a second launch does
    ASSERT_TRUE(
        spin_until([&] { return probe_.viewable(xid_) && managed_above_and_sticky(); }, kSettle));
    spin_until([&] { return probe_.geometry(xid_).x == before.x; }, kSettle);
    const XRectangle after = probe_.geometry(xid_);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_TRUE(spin_until([&] { return probe_.stacked_above(xid_, peer_xid); }, kSettle));
    EXPECT_EQ(probe_.active_window(), peer_xid);
  }
}

TEST_F(Panel, StealthKeepsTheFlagLogsItAndLeavesThePanelOnScreen) {
  EXPECT_FALSE(screen_share_hiding_supported());
  struct Case {
    bool hidden;
    const char* line;
  };
  const Case cases[] = {
      {false, "info overlay: sharing type set to 1 (hidden=false)"},
      {true, "info overlay: sharing type set to 0 (hidden=true)"},
      {false, "info overlay: sharing type set to 1 (hidden=false)"},
  };
  for (const auto& c : cases) {
    const auto before = log_lines().size();
    ASSERT_TRUE(set_screen_share_hidden(c.hidden).ok());
    auto lines = log_lines();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], c.line);
    spin_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(probe_.viewable(xid_));
  }
}

// Last of the suite: the watcher is stopped, then started again.
TEST_F(Panel, TheWatcherStopsTakingNoticeAndStartsAgain) {
  ASSERT_TRUE(spin_until([&] { return probe_.viewable(xid_); }, kSettle));
  stop_active_app_observer();
  EXPECT_FALSE(active_app_watcher_stats().running);
  const auto stopped = active_app_watcher_stats();
  {
    Peer peer;
    const Window peer_xid = peer.wait_mapped();
    ASSERT_NE(peer_xid, None);
    ASSERT_TRUE(spin_until([&] { return probe_.active_window() == peer_xid; }, kSettle));
    spin_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(active_app_watcher_stats().notices, stopped.notices);
  EXPECT_EQ(active_app_watcher_stats().promotions, stopped.promotions);

  install_active_app_observer();
  EXPECT_TRUE(active_app_watcher_stats().running);
  Peer peer;
  const Window peer_xid = peer.wait_mapped();
  ASSERT_NE(peer_xid, None);
  ASSERT_TRUE(spin_until([&] { return probe_.active_window() == peer_xid; }, kSettle));
  EXPECT_TRUE(spin_until([&] { return probe_.stacked_above(xid_, peer_xid); }, kSettle));
}

TEST(MediaCheck, LogsTheServerAndItsDefaultDevicesAndSurvivesNoServer) {
  request_media_permissions();
  EXPECT_THAT(log_lines().back(), HasSubstr("(default source: vmic, default sink: spk)"));
  EXPECT_THAT(log_lines().back(), HasSubstr("info audio server: pulseaudio"));

  const char* saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", "unix:/nonexistent/norvane-no-server", 1);
  request_media_permissions();
  EXPECT_THAT(log_lines().back(), HasSubstr("warning audio server unavailable"));
  EXPECT_THAT(log_lines().back(), HasSubstr("Connection refused"));
  saved ? setenv("PULSE_SERVER", saved, 1) : unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace norvane::overlay
