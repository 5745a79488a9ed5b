// Cost and reach of the panel's active-application watcher:
// - idle: how often the GTK main thread wakes up, how many notifications the watcher takes in
//   and how many promotions it makes while the active window does not change;
// - raise: how long after another client becomes active the panel is stacked above it.
//   with-desktop-overlay overlay_idle_bench [seconds] [--no-panel] [--raise-trials N]
// --no-panel shows the same window without the panel (no watcher) as the idle baseline.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "overlay/panel.h"
#include "overlay/placement.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using namespace norvane::overlay;

unsigned long g_wakeups = 0;
GPollFunc g_inner_poll = nullptr;

gint counting_poll(GPollFD* fds, guint count, gint timeout) {
  const gint result = g_inner_poll(fds, count, timeout);
  ++g_wakeups;
  return result;
}

void run_loop_for(double seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(seconds * 1000),
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

int thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] != '.') ++count;
  }
  if (tasks) closedir(tasks);
  return count;
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

unsigned long root_window_item(Display* display, const char* name,
                               std::vector<unsigned long>* all) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long first = None;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0,
                         1024, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count > 0) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    first = items[0];
    if (all) all->assign(items, items + count);
  }
  if (data) XFree(data);
  return first;
}

// One trial: start a peer (a keep-above window of another process), note when the window
// manager makes it active and when the panel is stacked above it, polling every millisecond on a
// connection of this thread's own. Returns the milliseconds between the two, or -1.
double raise_trial(Display* display, Window panel) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(OVERLAY_TEST_PEER, OVERLAY_TEST_PEER, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* peer_out = fdopen(out[0], "r");
  unsigned long peer = None;
  double ms = -1;
  if (std::fscanf(peer_out, "mapped %lu", &peer) == 1) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(3);
    Clock::time_point active_at{};
    while (Clock::now() < give_up) {
      const auto now = Clock::now();
      if (active_at == Clock::time_point{} &&
          root_window_item(display, "_NET_ACTIVE_WINDOW", nullptr) == peer) {
        active_at = now;
      }
      std::vector<unsigned long> stack;  // bottom first
      root_window_item(display, "_NET_CLIENT_LIST_STACKING", &stack);
      auto p = std::find(stack.begin(), stack.end(), panel);
      auto q = std::find(stack.begin(), stack.end(), peer);
      if (active_at != Clock::time_point{} && p != stack.end() && q != stack.end() && p > q) {
        ms = std::chrono::duration<double, std::milli>(now - active_at).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(peer_out);
  return ms;
}

void measure_raises(Window panel, int trials, GMainLoop* loop) {
  Display* display = XOpenDisplay(nullptr);
  std::vector<double> samples;
  for (int i = 0; i < trials && display; ++i) {
    samples.push_back(raise_trial(display, panel));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the desktop settle
  }
  if (display) XCloseDisplay(display);
  const auto failed = std::count(samples.begin(), samples.end(), -1.0);
  samples.erase(std::remove(samples.begin(), samples.end(), -1.0), samples.end());
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    std::printf("raise after activation, %zu trials: median %.0f ms, max %.0f ms, not raised %ld\n",
                samples.size(), samples[samples.size() / 2], samples.back(),
                static_cast<long>(failed));
  } else {
    std::printf("raise after activation: no trial succeeded\n");
  }
  g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  bool panel = true;
  int raise_trials = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-panel") == 0) {
      panel = false;
    } else if (std::strcmp(argv[i], "--raise-trials") == 0 && i + 1 < argc) {
      raise_trials = std::atoi(argv[++i]);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("panel"));
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
  position_overlay_top_center(window, kPanelWidth, kPanelHeight);
  if (panel) {
    configure_floating_overlay(window);
  } else {
    gtk_window_present(window);
  }
  run_loop_for(2);  // mapping, the delayed promotion and the first notifications settle

  g_inner_poll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, counting_poll);
  const auto stats_before = active_app_watcher_stats();
  const double process_before = process_cpu_ms();
  run_loop_for(seconds);
  const auto stats_after = active_app_watcher_stats();
  const double per_minute = 60.0 / seconds;

  std::printf("mode: %s, %.0f s with an unchanging active window\n",
              panel ? "panel with watcher" : "plain window, no watcher", seconds);
  // The loop's own end timer accounts for one wake-up.
  std::printf("main-thread wake-ups per minute: %.1f\n", (g_wakeups - 1) * per_minute);
  std::printf("watcher notifications per minute: %.1f\n",
              (stats_after.notices - stats_before.notices) * per_minute);
  std::printf("promotions per minute: %.1f\n",
              (stats_after.promotions - stats_before.promotions) * per_minute);
  std::printf("threads: %d\n", thread_count());
  std::printf("process CPU per minute: %.1f ms\n",
              (process_cpu_ms() - process_before) * per_minute);

  if (panel && raise_trials > 0) {
    g_main_context_set_poll_func(nullptr, g_inner_poll);
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread measuring(measure_raises, xid, raise_trials, loop);
    g_main_loop_run(loop);
    measuring.join();
    g_main_loop_unref(loop);
  }
  return 0;
}
