#pragma once
// The application shell on GTK 3 and WebKitGTK: the "overlay" window with its webview, the
// norvane:// scheme serving the embedded front-end, and the bridge transport. GTK callbacks only
// translate; decisions live in web_policy, bridge_message and the bridge module.

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "app/app_context.h"
#include "bridge/app_handle.h"
#include "bridge/commands.h"
#include "bridge/shell_ops.h"
#include "bridge/window_host.h"
#include "common/runtime.h"
#include "overlay/window_geometry.h"

namespace norvane {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window
};

class GtkShell final : public AppHandle, public WindowHost {
 public:
  GtkShell(const AppContext& ctx, CaptureState& capture, AuthState& auth, Runtime& runtime,
           ShellOptions options);
  ~GtkShell() override;

  // Creates the hidden "overlay" window and its webview (not loaded yet).
  void create_window();
  GtkWindow* window() const { return window_; }
  // Opens the start page.
  void load_start_page();
  // Runs the event loop until exit(); returns the exit code.
  int run();

  // AppHandle
  bool has_overlay_window() const override { return window_alive_.load(); }
  bool emit_via_window(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool emit_via_app(std::string_view event, const nlohmann::ordered_json& payload) override;
  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;

  // WindowHost
  std::optional<MonitorInfo> primary_monitor() override;
  void set_size(double width, double height) override;
  void set_position(double x, double y) override;
  void start_dragging() override;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);

  void handle_message(const std::string& text);
  bool emit(std::string_view event, const nlohmann::ordered_json& payload);
  void evaluate(std::string script);
  void open_in_browser(const std::string& uri);

  const AppContext& ctx_;
  ShellOptions options_;
  CommandContext commands_;
  ShellOpsContext shell_ops_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::atomic<bool> window_alive_{false};
  bool painted_ = false;
  // The page's last pointer press: a move the page asks for starts from it.
  overlay::PointerPress last_press_;
  int exit_code_ = 0;
};

}  // namespace norvane
