// Orvanta in a GTK 3 program: a GLib source on the queue's descriptor lets
// GTK's own loop dispatch Orvanta's events, so OnData runs on the GUI thread
// beside the widgets it updates. A level bar shows the input's level.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "recorder.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {  // takes GTK's own options out of argv
    std::fprintf(stderr, "%s: cannot open a display (run it under xvfb-run on a machine without one)\n", argv[0]);
    return 1;
  }
  example::Options options;
  if (!example::ParseOptions(argc, argv, options)) return 2;

  // The lines that hand Orvanta's events to GLib's loop.
  const int fd = platform::MessageQueueFd();
  if (fd < 0) return std::perror("orvanta message queue"), 1;
  g_unix_fd_add(
      fd, G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean {
        platform::DispatchPendingMessages();
        return G_SOURCE_CONTINUE;
      },
      nullptr);

  example::Recorder recorder(options, [] { gtk_main_quit(); });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Orvanta level");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 40);
  GtkWidget* meter = gtk_level_bar_new();
  gtk_container_add(GTK_CONTAINER(window), meter);
  recorder.SetOnBlock([&] { gtk_level_bar_set_value(GTK_LEVEL_BAR(meter), recorder.level()); });
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (options.reopenMs > 0)
    g_timeout_add(
        static_cast<guint>(options.reopenMs),
        [](gpointer r) -> gboolean {
          static_cast<example::Recorder*>(r)->Reopen();
          return G_SOURCE_CONTINUE;
        },
        &recorder);

  if (!recorder.Start()) return recorder.Finish();
  gtk_widget_show_all(window);
  gtk_main();
  return recorder.Finish();
}
