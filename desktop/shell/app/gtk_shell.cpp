/*
 * Hosts the panel as one undecorated, always-on-top GTK window holding a WebKit view that loads
 * the start page and serves the embedded front-end through the norvane scheme. Page messages
 * arrive through the bridge handler, pass an origin check in handle_message, and go to the shell
 * operations or the command table; answers and events return to the page as scripts. Any thread
 * may queue work with run_on_main_thread, and evaluate, exit, emit and every resolver go through
 * it. create_window must run before load_start_page and run; window destruction clears window_,
 * view_ and window_alive_ so the calls that check them become no-ops.
 */
#include "app/gtk_shell.h"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app/bridge_message.h"
#include "app/web_policy.h"
#include "auth/browser.h"
#include "common/private_dir.h"
#include "overlay/panel.h"
#include "update/bridge_ops.h"

namespace norvane {

namespace {

// Milliseconds since this process started, from the kernel's record of its start.
long long ms_since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 22 (starttime) counts from after the command name's closing parenthesis.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // The text after ") " begins at field 3, so i starts at 3. The loop stops once field 22 is read
  // or the stream runs dry, which leaves start_ticks at 0.
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  // starttime counts clock ticks since boot, so the current time is taken from CLOCK_BOOTTIME,
  // which shares that origin.
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long long now_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  // Multiplying before dividing keeps sub-second precision: 12345 ticks at 100 per second gives
  // 123450 ms rather than a whole number of seconds.
  return now_ms - static_cast<long long>(start_ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// Runs the queued function once; returning G_SOURCE_REMOVE keeps GLib from calling it again, and
// drop_queued then frees the heap copy.
gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Destroy notifier paired with run_queued: GLib calls it once the source is done, so each heap
// std::function made by run_on_main_thread is deleted once.
void drop_queued(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// WebKit's usual folders ($XDG_DATA_HOME and $XDG_CACHE_HOME, then the program's name), named
// so they can be closed first: web storage and caches hold the page's state and what it fetched.
WebKitWebsiteDataManager* private_website_data() {
  // Without a program name set through GLib, the folders fall back to "norvane".
  const char* name = g_get_prgname() ? g_get_prgname() : "norvane";
  const auto data = std::filesystem::path(g_get_user_data_dir()) / name;
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / name;
  // A folder that cannot be made is only logged; the data manager is still created with both
  // paths.
  for (const auto& dir : {data, cache})
    if (auto s = make_private_dir(dir); !s) spdlog::warn("webview data: {}", s.error());
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

}  // namespace

// The spawn lambdas capture runtime by reference, so the Runtime must outlive this shell. The
// updater's callbacks capture this, send events through emit_via_app and quit through exit(0) on
// the main thread.
GtkShell::GtkShell(const AppContext& ctx, CaptureState& capture, AuthState& auth, Runtime& runtime,
                   ShellOptions options)
    : ctx_(ctx),
      options_(options),
      commands_{*this, capture, auth,
                [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
                [](bool hidden) { return overlay::set_screen_share_hidden(hidden); }},
      shell_ops_{*this,
                 update::make_updater_entry(
                     {[this](std::string_view event, const nlohmann::ordered_json& payload) {
                        emit_via_app(event, payload);
                      },
                      [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
                      [this] { exit(0); }})} {}

// Only the web context is released here; the window and view are GTK widgets and are not freed by
// this destructor.
GtkShell::~GtkShell() {
  if (web_context_) g_object_unref(web_context_);
}

// Must run before load_start_page and run, because it creates window_, view_ and web_context_,
// which they use.
void GtkShell::create_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, ctx_.identity.product_name.c_str());
  gtk_window_set_default_size(window_, 480, 380);
  // The minimum size is passed as a geometry hint, so the window manager keeps the window at least
  // kMinPanelWidth by kMinPanelHeight.
  GdkGeometry min{};
  min.min_width = overlay::kMinPanelWidth;
  min.min_height = overlay::kMinPanelHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_move(window_, 0, 10);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_keep_above(window_, TRUE);
  // Kept above other windows and shown on every workspace.
  gtk_window_stick(window_);
  // No taskbar or pager entry: the Linux form of an accessory application.
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  gtk_window_set_accept_focus(window_, TRUE);

  // Transparent only where a compositor blends it; otherwise transparent pixels turn black.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  const bool transparent = rgba && gdk_screen_is_composited(screen);
  if (transparent) {
    // The visual has to be set before the window is realized, which is why it happens here, before
    // the web view is added.
    gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    // App-paintable stops GTK from filling the window's background, so the page's transparent
    // areas stay clear.
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  } else {
    spdlog::info("screen not composited: the panel is drawn opaque");
  }

  WebKitWebsiteDataManager* website_data = private_website_data();
  web_context_ = webkit_web_context_new_with_website_data_manager(website_data);
  // The context keeps its own reference to the data manager, so the local one is released at once.
  g_object_unref(website_data);
  // Requests for norvane addresses go to on_scheme_request with this as user data, so the shell
  // must live as long as the context.
  webkit_web_context_register_uri_scheme(web_context_, "norvane", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure and CORS-enabled registration lets norvane pages be treated like https pages for mixed
  // content and cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "norvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "norvane");
  // Automation is enabled only when the options ask for it; the view is then also built as
  // controlled by automation.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script carries the version and whether screen-share hiding is supported. It is
  // injected into the top frame only, before any page script runs.
  const std::string script =
      bridge_user_script({ctx_.identity.version, overlay::screen_share_hiding_supported()});
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The detailed signal name, "script-message-received::" plus kBridgeHandler, matches only
  // messages sent to that handler.
  g_signal_connect(content, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandler);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // g_object_new is used because the context, content manager, settings and automation flag are
  // construct-time properties of the view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the content manager and settings, so the local ones are
  // dropped.
  g_object_unref(content);
  g_object_unref(settings);
  if (transparent) {
    // The view's background is cleared only with the RGBA visual; an opaque window keeps WebKit's
    // default background.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // Every handler gets this as user data, so the shell must outlive the view and window.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // On destroy the shell's pointers are cleared and the main loop quits. window_alive_ is set
  // last, once the view can take scripts.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
  window_alive_ = true;
}

void GtkShell::load_start_page() {
  // Does nothing before create_window or after the window is gone.
  if (view_) webkit_web_view_load_uri(view_, ctx_.start_url.c_str());
}

int GtkShell::run() {
  // Blocks until gtk_main_quit is called by exit or by on_window_destroy, both of which set
  // exit_code_ first.
  gtk_main();
  return exit_code_;
}

void GtkShell::run_on_main_thread(std::function<void()> fn) {
  // A null context means the default main context. When the caller already owns it, GLib runs the
  // function at once instead of queueing it.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued,
                             new std::function<void()>(std::move(fn)), drop_queued);
}

void GtkShell::exit(int code) {
  // Queued so any thread may call it; the code is stored and the loop quit on the main thread.
  run_on_main_thread([this, code] {
    exit_code_ = code;
    gtk_main_quit();
  });
}

bool GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Returns false once the window is destroyed; true only means the script was queued, not that
  // the page ran it.
  if (!window_alive_) return false;
  evaluate(event_script(event, payload));
  return true;
}

// The page has one webview, so an event through the window and one through the application
// reach the same listeners.
bool GtkShell::emit_via_window(std::string_view event, const nlohmann::ordered_json& payload) {
  return emit(event, payload);
}

bool GtkShell::emit_via_app(std::string_view event, const nlohmann::ordered_json& payload) {
  return emit(event, payload);
}

void GtkShell::evaluate(std::string script) {
  // view_ is checked when the queued call runs, not when it is queued, since the window may be
  // destroyed in between. The script is moved into the lambda so it outlives the caller.
  run_on_main_thread([this, script = std::move(script)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

std::optional<MonitorInfo> GtkShell::primary_monitor() {
  const auto monitor = overlay::primary_of(overlay::display_monitors(gdk_display_get_default()));
  // An empty result from primary_of gives no MonitorInfo.
  if (!monitor) return std::nullopt;
  // The page counts in physical pixels, GDK in logical ones.
  const auto& g = monitor->geometry;
  const int scale = monitor->scale;
  // Example: a monitor of 1280 by 800 logical pixels at x 1280 with scale 2 is reported as 2560 by
  // 1600 at x 2560, with scale 2.0.
  return MonitorInfo{monitor->name, g.width * scale, g.height * scale,
                     g.x * scale,   g.y * scale,     static_cast<double>(scale)};
}

void GtkShell::set_size(double width, double height) {
  // Sizes are rounded to the nearest pixel, halves away from zero, so 479.5 becomes 480; with no
  // window the call does nothing.
  if (window_)
    overlay::resize_on_screen(window_, static_cast<int>(std::lround(width)),
                              static_cast<int>(std::lround(height)));
}

void GtkShell::set_position(double x, double y) {
  if (window_)
    overlay::move_on_screen(window_, static_cast<int>(std::lround(x)),
                            static_cast<int>(std::lround(y)));
}

void GtkShell::start_dragging() {
  // Starting a move needs the button, root position and time of a real press. While the recorded
  // button is 0 there is none, so nothing happens.
  if (window_ && last_press_.button != 0) overlay::begin_move(window_, last_press_);
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // Only single presses are kept; double- and triple-click events have other types and leave the
  // last press as it was.
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<GtkShell*>(data)->last_press_ = {event->button, event->x_root, event->y_root,
                                                 event->time};
  return FALSE;  // the page still gets every press
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedFile* file = nullptr;
  // Only the app origin is served; any other norvane address, and any path not in the served set,
  // gets a not-found error.
  if (origin_of(uri) == kAppOrigin)
    file = find_served_file(self->ctx_, webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the embedded bytes in place and frees nothing, since they are part of the
  // executable.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data, file->size, nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy header is attached to every served file, not only to HTML.
  soup_message_headers_append(headers, "Content-Security-Policy", kServedPagePolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A value that is not a string is dropped without a log.
  if (!jsc_value_is_string(value)) return;
  // jsc_value_to_string returns a new copy, which is freed once handle_message returns.
  char* text = jsc_value_to_string(value);
  static_cast<GtkShell*>(data)->handle_message(text);
  g_free(text);
}

void GtkShell::handle_message(const std::string& text) {
  auto message = parse_page_message(text);
  if (!message) {
    // The message's text is not logged.
    spdlog::warn("bridge: ignored a malformed message");
    return;
  }
  // Only the program's own page may talk to the native side: both the frame the view shows and
  // the page's own account must be a trusted origin.
  const char* shown = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // The shown page's origin is always checked, but the message's own origin only for invoke
  // messages, so a painted message passes on the page check alone.
  if (!shown || !is_trusted_origin(shown, ctx_.dev_origin) ||
      (message->kind == PageMessage::Kind::kInvoke &&
       !is_trusted_origin(message->origin, ctx_.dev_origin))) {
    spdlog::warn("bridge: refused a message from {}", shown ? origin_of(shown) : "no page");
    return;
  }
  if (message->kind == PageMessage::Kind::kPainted) {
    // Only the first painted message is logged; later ones just set the flag again.
    if (!painted_) spdlog::info("first paint {} ms after process start", ms_since_process_start());
    painted_ = true;
    return;
  }
  const uint64_t id = message->id;
  // Each answer carries the message id so the page can match it to its call. Because evaluate
  // queues onto the main thread, resolve may be called from whichever thread finishes the work.
  Resolver resolve = [this, id](Result<nlohmann::ordered_json> r) {
    evaluate(answer_script(id, r));
  };
  // Shell operations are tried first, so a name known to both goes there. A name known to neither
  // is answered with an error instead of being left pending.
  if (dispatch_shell_operation(shell_ops_, message->cmd, message->args, resolve)) return;
  if (!dispatch_command(commands_, message->cmd, message->args, resolve))
    resolve(Error{fmt::format("Command {} not found", message->cmd)});
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  // Response and other decision types keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<GtkShell*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // decide_navigation gives the first verdict from the address and the dev origin; the two checks
  // below can only turn it into kRefuse.
  Navigation verdict = decide_navigation(uri, self->ctx_.dev_origin);
  // The panel is the only window: a new window of the page's own origin is refused too.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::kAllow)
    verdict = Navigation::kRefuse;
  // Only the user's own click sends an address to the browser; a script or a frame cannot.
  if (verdict == Navigation::kOpenInBrowser && !webkit_navigation_action_is_user_gesture(action))
    verdict = Navigation::kRefuse;
  switch (verdict) {
    case Navigation::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::kOpenInBrowser:
      // The navigation is ignored before the browser is asked, so the view stays on its page.
      webkit_policy_decision_ignore(decision);
      self->open_in_browser(uri);
      break;
    case Navigation::kRefuse:
      webkit_policy_decision_ignore(decision);
      spdlog::warn("refused navigation to {}",
                   origin_of(uri).empty() ? "a non-web address" : origin_of(uri));
      break;
  }
  // TRUE tells WebKit this handler has made the decision.
  return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning no view means WebKit opens no new window; new-window actions are already refused in
  // on_decide_policy.
  return nullptr;
}

void GtkShell::open_in_browser(const std::string& uri) {
  // Failures are only logged, with the origin rather than the full address.
  if (auto opened = DesktopBrowserOpener{}.open(uri); !opened)
    spdlog::warn("could not open {} in the system browser: {}", origin_of(uri), opened.error());
  else
    spdlog::info("opened {} in the system browser", origin_of(uri));
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Without query or fragment: an address may carry a token.
  std::string_view uri = webkit_web_view_get_uri(view);
  // Example: an address ending in "/cb?code=1#x" is logged only up to "/cb".
  spdlog::info("page loaded: {}", uri.substr(0, uri.find_first_of("?#")));
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->ctx_.identity.product_name.c_str());
  // The reported version is fixed at 0.1.0, not taken from the identity.
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A session asking for a view gets the panel's own view, so automation drives the real page
  // instead of a new window. The unary + turns the captureless lambda into a plain function
  // pointer for G_CALLBACK.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<GtkShell*>(d)->view_;
                   }),
                   self);
  spdlog::info("automation session started");
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Clearing these turns later emit, evaluate, resize, move and drag calls into no-ops, including
  // scripts already queued.
  self->window_alive_ = false;
  self->view_ = nullptr;
  self->window_ = nullptr;
  // Closing the only window ends the program, as the shell's default does.
  self->exit_code_ = 0;
  gtk_main_quit();
}

}  // namespace norvane
