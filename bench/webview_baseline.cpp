// The least a WebKitGTK program does to show one page: a window with a web view that loads the
// URI given and is shown once the page has loaded (as the program shows its windows). Used by
// ./bench.sh as the yardstick for the program's start, memory and idle CPU.
//
//   vostrel-bench-webview URI [WIDTH HEIGHT]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vostrel-bench-webview URI [WIDTH HEIGHT]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  int width = argc >= 4 ? std::atoi(argv[2]) : 900;
  int height = argc >= 4 ? std::atoi(argv[3]) : 720;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "webview baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
