// norvane: the desktop program. Start-up order: single instance, state objects, the embedded
// context, the hidden "overlay" window, the setup hook, then the event loop.

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <spdlog/spdlog.h>

#include "app/display_choice.h"
#include "app/gtk_shell.h"
#include "app/single_instance.h"
#include "common/env_file.h"
#include "common/logging.h"
#include "common/own_environment.h"
#include "overlay/layer_panel.h"
#include "overlay/panel.h"
#include "overlay/panel_backend.h"

namespace norvane {

namespace {

struct ContextJob {
  std::optional<std::string> dev_server;
  std::optional<Result<AppContext>> result;
};

// Builds the embedded context on its own thread with an 8 MiB stack. Empty when that thread
// cannot run.
std::optional<Result<AppContext>> build_context_on_thread(std::optional<std::string> dev_server) {
  ContextJob job{std::move(dev_server), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        j->result = build_app_context(embedded_files(), j->dev_server);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0 || pthread_join(thread, nullptr) != 0) return std::nullopt;
  return std::move(job.result);
}

std::optional<std::string> dev_server_url() {
#ifdef NORVANE_DEV_SERVER_URL
  return std::string(NORVANE_DEV_SERVER_URL);
#else
  return std::nullopt;
#endif
}

// The setup hook: environment files, logging, media check, then the panel. A failure aborts
// start-up.
Status setup(GtkShell& shell) {
  std::error_code ec;
  const auto skipped =
      load_env_files(std::filesystem::current_path(ec), {"../.env", "../../.env", ".env"});
  if (auto s = install_logging(default_log_file()); !s) return s;
  warn_skipped_env_files(skipped);
  overlay::request_media_permissions();
  if (GtkWindow* window = shell.window()) {
    gtk_widget_hide(GTK_WIDGET(window));
    overlay::position_overlay_top_center(window, 480, 560);
    overlay::configure_floating_overlay(window);
  }
  return ok_status();
}

bool wayland_session() {
  const char* name = g_getenv("WAYLAND_DISPLAY");
  return name && *name;
}

[[noreturn]] void end_process(int code) {
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  // Worker threads and WebKit's objects are not torn down: nothing of ours needs it, and a
  // blocked asynchronous command must not hold up the exit.
  ::_exit(code);
}

}  // namespace

int run(int argc, char** argv) {
  // The panel is a layer-shell surface where the compositor offers one, else an X11 window
  // (XWayland on a Wayland session). Chosen first, while this is the only thread: dropping
  // GDK_BACKEND changes the environment.
  const auto panel_backend =
      overlay::choose_panel_backend({g_getenv("NORVANE_PANEL_BACKEND"), wayland_session(),
                                     overlay::layer_shell_offered, overlay::layer_shell_built()});
  const char* gdk_backend = overlay::gdk_backend_for(panel_backend.backend);
  const auto backend_note = gdk_backend_to_drop(g_getenv("GDK_BACKEND"), gdk_backend);
  if (backend_note) g_unsetenv("GDK_BACKEND");
  set_own_webkit_environment();
  gdk_set_allowed_backends(gdk_backend);

  std::vector<std::string> args(argv, argv + argc);
  ShellOptions options;
  for (const auto& a : args)
    if (a == "--automation") options.automation = true;

  // A WebDriver session always gets a window of its own, so it neither notifies nor listens.
  std::unique_ptr<SingleInstance> single;
  if (!options.automation) {
    std::error_code ec;
    const LaunchMessage message{std::filesystem::current_path(ec).string(), args};
    single = SingleInstance::start(single_instance_socket_path(AppIdentity{}.bundle_id), message,
                                   [](LaunchMessage) {
                                     // Arguments and working directory are not used.
                                     spdlog::info("another launch: raising the panel");
                                     g_idle_add(
                                         +[](gpointer) -> gboolean {
                                           overlay::promote_overlay();
                                           return G_SOURCE_REMOVE;
                                         },
                                         nullptr);
                                   });
    if (single->role() == SingleInstance::Role::kSecondary) return 0;
  }

  CaptureState capture;
  AuthState auth;

  auto context = build_context_on_thread(dev_server_url());
  if (!context || !context->ok()) {
    std::fprintf(stderr, "norvane: cannot build the application context: %s\n",
                 context ? context->error().c_str() : "thread failed");
    single.reset();
    end_process(101);
  }

  if (!gtk_init_check(&argc, &argv)) {
    const std::string why = no_display_message(g_getenv("DISPLAY"), g_getenv("WAYLAND_DISPLAY"));
    std::fprintf(stderr, "norvane: cannot start the shell: %s\n", why.c_str());
    single.reset();
    end_process(1);
  }
  Runtime runtime;
  GtkShell shell(context->value(), capture, auth, runtime, options);
  shell.create_window();
  if (auto s = setup(shell); !s) {
    std::fprintf(stderr, "norvane: setup failed: %s\n", s.error().c_str());
    single.reset();
    end_process(1);
  }
  spdlog::info("overlay: panel backend {} ({})", overlay::backend_name(panel_backend.backend),
               panel_backend.why);
  if (backend_note && !backend_note->empty()) spdlog::info("{}", *backend_note);
  shell.load_start_page();
  const int code = shell.run();
  spdlog::info("exiting with code {}", code);
  overlay::stop_active_app_observer();
  single.reset();
  end_process(code);
}

}  // namespace norvane

int main(int argc, char** argv) {
  return norvane::run(argc, argv);
}
