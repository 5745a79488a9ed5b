#include "overlay/panel.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include "overlay/active_watch.h"
#include "overlay/active_window.h"
#include "overlay/layer_panel.h"
#include "overlay/placement.h"
#include "overlay/stacking.h"
#include "overlay/window_geometry.h"
#include "overlay/x11_property.h"

namespace norvane::overlay {
namespace {

constexpr const char* kPanelLabel = "overlay";
constexpr guint kDelayedPromotionMs = 800;
constexpr guint kRemapPromotionDelayMs = 100;
// The X11 counterpart of the floating level: the window manager's "above" layer.
constexpr const char* kPanelLevel = "above";
// On a layer-shell compositor: the overlay layer, above full-screen windows.
constexpr const char* kLayerLevel = "overlay";

gboolean promote_on_main(gpointer);

// The window as a panel: the GtkWindow it came from, the label it is kept under, and the
// screen-capture flag the UI last asked for.
class OverlayPanel {
 public:
  OverlayPanel(GtkWindow* window, std::string label, bool layer)
      : window_(window), label_(std::move(label)), layer_(layer) {
    // The window lives as long as its panel, whatever else drops it.
    g_object_ref(window_);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
  }
  ~OverlayPanel() {
    if (filtered_) gdk_window_remove_filter(filtered_, on_x_event, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_unref(window_);
  }
  OverlayPanel(const OverlayPanel&) = delete;
  OverlayPanel& operator=(const OverlayPanel&) = delete;

  const std::string& label() const { return label_; }
  bool is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

  void apply_panel_hints() {
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, FALSE);
    if (layer_) return;
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_stick(window_);
  }

  // Mapped, in the above layer, on every workspace and on top, without taking the focus.
  void show() {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (layer_) {
      gtk_widget_show(widget);
      return;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    const bool iconified =
        gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
    if (unmapped_by_others_ || iconified) {
      // Iconified or withdrawn by someone else. Restoring it through the window manager would
      // activate it; a fresh map with focus-on-map off does not. GTK forgets the position of a
      // hidden window, so it is carried over.
      int x = 0;
      int y = 0;
      gtk_window_get_position(window_, &x, &y);
      gtk_widget_hide(widget);
      gtk_window_deiconify(window_);  // else GTK maps it iconic again
      gtk_window_move(window_, x, y);
      unmapped_by_others_ = false;
      promote_when_mapped_ = true;
    }
    // Asked again each time: the window manager drops these states when a window is withdrawn.
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_stick(window_);
    gtk_widget_show(widget);
    gdk_window = gtk_widget_get_window(widget);
    if (gdk_window) gdk_window_raise(gdk_window);
  }

  // Window managers that stack the focused full-screen window above every keep-above window
  // (openbox) would hide the panel under a full-screen call: there the panel becomes transient
  // for that window, which puts it in the same layer, above it, without taking the focus.
  // True when the panel was tied to another window, or untied.
  bool stay_above_full_screen() {
    if (layer_) return false;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk_window) return false;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* x = GDK_WINDOW_XDISPLAY(gdk_window);
    const Window root = DefaultRootWindow(x);
    auto atom = [display](const char* name) {
      return gdk_x11_get_xatom_by_name_for_display(display, name);
    };
    StackingView view;
    view.panel = GDK_WINDOW_XID(gdk_window);
    view.parent = parent_;
    // The windows read here belong to other clients and may be gone by now.
    gdk_x11_display_error_trap_push(display);
    const auto active = read_property32(x, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    view.active = active && !active->empty() ? active->front() : 0;
    if (view.active) {
      const auto states = read_property32(x, view.active, atom("_NET_WM_STATE"), XA_ATOM, 32);
      const Atom full_screen = atom("_NET_WM_STATE_FULLSCREEN");
      view.active_full_screen =
          states && std::find(states->begin(), states->end(), full_screen) != states->end();
    }
    if (view.active_full_screen || parent_) {
      view.stacking = read_property32(x, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 4096)
                          .value_or(std::vector<unsigned long>{});
    }
    const unsigned long parent = full_screen_parent(view);
    const bool changed = parent != parent_;
    if (changed) {
      if (parent) {
        XSetTransientForHint(x, view.panel, parent);
      } else {
        XDeleteProperty(x, view.panel, XA_WM_TRANSIENT_FOR);
      }
      spdlog::debug("overlay: transient for 0x{:x} (was 0x{:x})", parent, parent_);
      parent_ = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return changed;
  }

  // Shown, on top and holding the input focus. Window managers do not focus a newly mapped
  // utility window by themselves, so the focus is asked for once the window is on screen.
  void show_and_make_key() {
    if (layer_) {
      // Over someone's full-screen call the panel does not take the keyboard by itself: the
      // compositor gives it focus when the user clicks into it.
      gtk_widget_show(GTK_WIDGET(window_));
      return;
    }
    focus_when_mapped_ = true;
    gtk_window_set_focus_on_map(window_, TRUE);
    gtk_window_present(window_);
  }

  bool tied() const { return parent_ != 0; }

  bool hidden_from_capture() const { return hidden_from_capture_; }
  void set_hidden_from_capture(bool hidden) { hidden_from_capture_ = hidden; }

 private:
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* panel = static_cast<OverlayPanel*>(self);
    panel->unmapped_by_others_ = false;
    if (!panel->layer_ && !panel->filtered_) {
      panel->filtered_ = gtk_widget_get_window(widget);
      gdk_window_add_filter(panel->filtered_, on_x_event, panel);
    }
    if (panel->promote_when_mapped_) {
      panel->promote_when_mapped_ = false;
      // The states asked for at the new map can be lost to the window manager's clean-up of
      // the withdrawn window, and a window that does not get the focus is stacked below the
      // focused one: once the window manager has taken the window in, ask for everything again.
      g_timeout_add(kRemapPromotionDelayMs, promote_on_main, nullptr);
    }
    if (panel->focus_when_mapped_) {
      panel->focus_when_mapped_ = false;
      GdkWindow* gdk_window = gtk_widget_get_window(widget);
      gdk_window_focus(gdk_window, gdk_x11_get_server_time(gdk_window));
    }
    return FALSE;
  }
  // KWin flags a window "demands attention" when it refuses the focus the panel asks for at
  // start, and keeps the flag (a flashing task entry) until the window is activated, which the
  // panel never is over a call. The panel always shows, so it asks the flag off each time.
  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    auto* panel = static_cast<OverlayPanel*>(self);
    GdkDisplay* display = gdk_window_get_display(panel->filtered_);
    if (event->xproperty.atom != gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE"))
      return GDK_FILTER_CONTINUE;
    Display* x = event->xproperty.display;
    const Window window = event->xproperty.window;
    const Atom attention =
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_DEMANDS_ATTENTION");
    gdk_x11_display_error_trap_push(display);
    const auto states = read_property32(x, window, event->xproperty.atom, XA_ATOM, 32);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (!states || std::find(states->begin(), states->end(), attention) == states->end())
      return GDK_FILTER_CONTINUE;
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = event->xproperty.atom;
    request.xclient.format = 32;
    request.xclient.data.l[0] = 0;  // remove
    request.xclient.data.l[1] = static_cast<long>(attention);
    request.xclient.data.l[3] = 1;  // asked by an application
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &request);
    spdlog::debug("overlay: asked the window manager to drop \"demands attention\"");
    return GDK_FILTER_CONTINUE;
  }

  static gboolean on_unmap(GtkWidget* widget, GdkEvent*, gpointer self) {
    // Still meant to be visible: the window manager or another client took it off the screen.
    if (gtk_widget_get_visible(widget))
      static_cast<OverlayPanel*>(self)->unmapped_by_others_ = true;
    return FALSE;
  }

  GtkWindow* window_;
  std::string label_;
  bool layer_ = false;  // a layer-shell surface: the compositor keeps it above, everywhere
  bool hidden_from_capture_ = true;
  unsigned long parent_ = 0;  // the full-screen window the panel is transient for, or 0
  bool focus_when_mapped_ = false;
  bool unmapped_by_others_ = false;
  bool promote_when_mapped_ = false;
  GdkWindow* filtered_ = nullptr;  // the X11 window whose state changes are watched
};

// Panels by label. Locked only for a lookup or an insertion.
class PanelRegistry {
 public:
  std::shared_ptr<OverlayPanel> find(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(label);
    return it == panels_.end() ? nullptr : it->second;
  }
  void insert(std::shared_ptr<OverlayPanel> panel) {
    std::lock_guard lock(mutex_);
    panels_[panel->label()] = std::move(panel);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OverlayPanel>> panels_;
};

PanelRegistry& registry() {
  static PanelRegistry instance;
  return instance;
}

std::shared_ptr<OverlayPanel> find_panel() {
  return registry().find(kPanelLabel);
}

// A window becomes a panel only as a toplevel on an X11 display, or as a layer-shell surface:
// elsewhere nothing keeps it above a full-screen window.
bool is_toplevel(GtkWindow* window) {
  if (!GTK_IS_WINDOW(window)) return false;
  GtkWindowType type = GTK_WINDOW_TOPLEVEL;
  g_object_get(window, "type", &type, nullptr);
  return type == GTK_WINDOW_TOPLEVEL;
}

gboolean promote_on_main(gpointer) {
  promote_overlay();
  return G_SOURCE_REMOVE;
}

std::uint64_t g_notices = 0;
std::uint64_t g_promotions = 0;

// The window manager's notifications on a connection of the watcher's own, taken in by the main
// loop: promotions run on the main thread, and nothing of the watcher runs once it is gone.
class ActiveAppWatcher {
 public:
  explicit ActiveAppWatcher(std::unique_ptr<ActiveWindowMonitor> monitor)
      : monitor_(std::move(monitor)) {
    source_ = g_unix_fd_add(monitor_->fd(), G_IO_IN, on_readable, this);
    if (watch_.refresh(*monitor_)) promote();
    take_notices();  // those that came in with the first reads
  }
  ~ActiveAppWatcher() {
    if (source_) g_source_remove(source_);
  }
  ActiveAppWatcher(const ActiveAppWatcher&) = delete;
  ActiveAppWatcher& operator=(const ActiveAppWatcher&) = delete;

 private:
  static gboolean on_readable(gint, GIOCondition condition, gpointer self) {
    auto* watcher = static_cast<ActiveAppWatcher*>(self);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
      spdlog::warn("overlay: active-window watcher lost its display connection");
      watcher->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    watcher->take_notices();
    return G_SOURCE_CONTINUE;
  }

  // Every notice received, also those the reads in between bring in: the descriptor does not
  // become readable again for what is already queued.
  void take_notices() {
    while (const auto notice = monitor_->next_notice()) {
      ++g_notices;
      if (notice->kind == ActiveWindowNotice::Kind::kStacking) {
        // A window manager may restack a full-screen window over the panel after it has told
        // of the window's new state, when the panel was still above: tie the panel to it now.
        // Only a new tie raises the panel, so its own restacking ends here.
        // A stacking change also tells that the parent may have closed.
        if (watch_.full_screen_active() || tied()) retie();
        continue;
      }
      if (watch_.notified(*monitor_, *notice)) promote();
    }
  }

  static bool tied() {
    auto panel = find_panel();
    return panel && panel->tied();
  }

  static void retie() {
    if (auto panel = find_panel(); panel && panel->stay_above_full_screen()) panel->show();
  }

  static void promote() {
    ++g_promotions;
    promote_overlay();
  }

  std::unique_ptr<ActiveWindowMonitor> monitor_;
  ActiveAppWatch watch_;
  guint source_ = 0;
};

ActiveAppWatcher* g_watcher = nullptr;  // main thread only

std::string x_display_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) return gdk_display_get_name(display);
  const char* env = g_getenv("DISPLAY");
  return env ? env : "";
}

}  // namespace

void position_overlay_top_center(GtkWindow* window, int width, int height) {
  // The size holds whether or not a monitor is known; a non-resizable window takes its size
  // from its request, hence both calls.
  gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);

  const auto monitor = primary_of(display_monitors(gtk_widget_get_display(GTK_WIDGET(window))));
  if (!monitor) return;
  const Position at = top_center_position(monitor->geometry, width);
  gtk_window_move(window, at.x, at.y);
}

void configure_floating_overlay(GtkWindow* window) {
  if (GTK_IS_WIDGET(window)) gtk_widget_hide(GTK_WIDGET(window));
  const bool toplevel = is_toplevel(window);
  const bool x11 = toplevel && GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
  const bool layer = toplevel && !x11 && make_layer_panel(window);
  if (!x11 && !layer) {
    spdlog::warn("overlay: failed to convert window to NSPanel");
    return;
  }
  auto panel = std::make_shared<OverlayPanel>(window, kPanelLabel, layer);
  registry().insert(panel);
  panel->apply_panel_hints();
  panel->show_and_make_key();
  if (x11) {
    g_timeout_add(kDelayedPromotionMs, promote_on_main, nullptr);
    install_active_app_observer();
  }
  spdlog::info("overlay: panel ready (visible={} level={})", panel->is_visible(),
               layer ? kLayerLevel : kPanelLevel);
}

void promote_overlay() {
  if (auto panel = find_panel()) {
    panel->stay_above_full_screen();
    panel->show();
  }
}

norvane::Result<norvane::Unit> set_screen_share_hidden(bool hidden) {
  auto panel = find_panel();
  if (!panel) return Error{"overlay panel not initialised"};
  panel->set_hidden_from_capture(hidden);
  // 0 and 1 are the sharing types the UI knows: hidden from capture, visible to it.
  spdlog::info("overlay: sharing type set to {} (hidden={})", hidden ? 0 : 1, hidden);
  static std::once_flag explained;
  if (hidden && !screen_share_hiding_supported()) {
    std::call_once(explained, [] {
      spdlog::info(
          "overlay: this desktop cannot keep a window out of screen capture; the panel "
          "stays visible in screen shares");
    });
  }
  return ok_status();
}

bool screen_share_hiding_supported() {
  return false;
}

void install_active_app_observer() {
  if (g_watcher) return;
  auto monitor = ActiveWindowMonitor::open(x_display_name());
  if (!monitor) {
    spdlog::warn("overlay: active-window watcher not started: {}", monitor.error());
    return;
  }
  g_watcher = new ActiveAppWatcher(std::move(monitor).value());
}

void stop_active_app_observer() {
  delete g_watcher;
  g_watcher = nullptr;
}

ActiveAppWatcherStats active_app_watcher_stats() {
  return {g_watcher != nullptr, g_notices, g_promotions};
}

bool has_overlay_panel() {
  return find_panel() != nullptr;
}

}  // namespace norvane::overlay
