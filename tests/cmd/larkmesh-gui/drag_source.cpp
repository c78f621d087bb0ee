// A small window that offers one address for dragging, as a file manager or
// a browser does: argv[1] the window's title, argv[2] the address. The whole
// window is the drag source; it offers text/uri-list and text. Says on
// standard output when a drag begins, fails (with the reason: a drop nobody
// took fails with "no target") and ends. Ends on SIGTERM or when closed.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string address;

void DataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    gchar* uris[] = {address.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, address.c_str(), -1);
  }
}

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void Begun(GtkWidget*, GdkDragContext*, gpointer) {
  Say("drag began");
}
void Ended(GtkWidget*, GdkDragContext*, gpointer) {
  Say("drag ended");
}
gboolean Failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  switch (result) {
    case GTK_DRAG_RESULT_NO_TARGET:
      Say("drag failed: no target");
      break;
    case GTK_DRAG_RESULT_USER_CANCELLED:
      Say("drag failed: cancelled");
      break;
    default:
      Say("drag failed: other");
      break;
  }
  return TRUE;  // no animation of the icon going back
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  address = argv[2];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                              {const_cast<gchar*>("text/plain"), 0, 1}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 2,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(DataGet), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(Begun), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(Ended), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(Failed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
