// Idle cost of the panel's active-application watcher: how often the GTK main thread wakes up,
// and how many promotions the watcher posts, while the active window does not change.
//   with-desktop-overlay overlay_idle_bench [seconds] [--no-panel]
// --no-panel shows the same window without the panel (no watcher) as the baseline.

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "overlay/panel.h"
#include "overlay/placement.h"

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

// Time on CPU (ms) of this process's thread called `name`, or -1; schedstat counts nanoseconds
// where stat counts 10 ms ticks.
double thread_cpu_ms(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  double ms = -1;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream schedstat(dir + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) ms = on_cpu_ns / 1e6;
  }
  if (tasks) closedir(tasks);
  return ms;
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  bool panel = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-panel") == 0) {
      panel = false;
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
  run_loop_for(2);  // mapping, the delayed promotion and the first polls settle

  g_inner_poll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, counting_poll);
  const auto stats_before = active_app_watcher_stats();
  const double watcher_before = thread_cpu_ms("overlay-watch");
  const double process_before = process_cpu_ms();
  run_loop_for(seconds);
  const auto stats_after = active_app_watcher_stats();
  const double per_minute = 60.0 / seconds;

  std::printf("mode: %s, %.0f s with an unchanging active window\n",
              panel ? "panel with watcher" : "plain window, no watcher", seconds);
  // The loop's own end timer accounts for one wake-up.
  std::printf("main-thread wake-ups per minute: %.1f\n", (g_wakeups - 1) * per_minute);
  std::printf("watcher polls per minute: %.1f\n",
              (stats_after.polls - stats_before.polls) * per_minute);
  std::printf("promotions posted per minute: %.1f\n",
              (stats_after.promotions_posted - stats_before.promotions_posted) * per_minute);
  if (panel) {
    std::printf("watcher thread CPU per minute: %.2f ms\n",
                (thread_cpu_ms("overlay-watch") - watcher_before) * per_minute);
  }
  std::printf("process CPU per minute: %.1f ms\n",
              (process_cpu_ms() - process_before) * per_minute);
  return 0;
}
