// Another X client for the panel's desktop tests: one keep-above window covering the screen's
// top left, so that the window manager stacks it in the panel's layer and activates it. Prints
// "mapped <xid>" once the window is on screen, then runs until it is terminated.
//   overlay_test_peer [--no-pid | --plain]
//   --no-pid: remove _NET_WM_PID, as some clients never set it
//   --plain: an ordinary window, not kept above (a video call's, say)

#include <cstdio>
#include <cstring>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

gboolean report_mapped(GtkWidget* widget, GdkEvent*, gpointer no_pid) {
  if (no_pid) {
    GdkWindow* window = gtk_widget_get_window(widget);
    XDeleteProperty(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window),
                    gdk_x11_get_xatom_by_name("_NET_WM_PID"));
    XSync(GDK_WINDOW_XDISPLAY(window), False);
  }
  std::printf("mapped %lu\n", gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  const bool no_pid = argc > 1 && std::strcmp(argv[1], "--no-pid") == 0;
  const bool plain = argc > 1 && std::strcmp(argv[1], "--plain") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "overlay test peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_keep_above(GTK_WINDOW(window), !plain);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("peer"));
  g_signal_connect(window, "map-event", G_CALLBACK(report_mapped),
                   no_pid ? GINT_TO_POINTER(1) : nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
