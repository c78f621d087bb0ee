// The desktop's services: GtkMessageDialog, GtkClipboard, libnotify and xdg-open.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstring>

#include "desktop/desktop.h"
#include "desktopnotify/desktopnotify.h"

namespace lm::desktop {
namespace {

// GTK wants UTF-8; anything else would be refused with a warning.
std::string ValidUTF8(std::string_view s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

GtkMessageType MessageType(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::kNote:
      return GTK_MESSAGE_INFO;
    case DialogIcon::kCaution:
      return GTK_MESSAGE_WARNING;
    case DialogIcon::kStop:
      return GTK_MESSAGE_ERROR;
    case DialogIcon::kQuestion:
      return GTK_MESSAGE_QUESTION;
    case DialogIcon::kNone:
      break;
  }
  return GTK_MESSAGE_OTHER;
}

// The themed picture for the icon, or null for none.
const char* IconName(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::kNote:
      return "dialog-information";
    case DialogIcon::kCaution:
      return "dialog-warning";
    case DialogIcon::kStop:
      return "dialog-error";
    case DialogIcon::kQuestion:
      return "dialog-question";
    case DialogIcon::kNone:
      break;
  }
  return nullptr;
}

// Runs the dialog on the user interface thread; returns the index of the
// button pressed, or -1.
int RunDialog(const Dialog& d) {
  std::string text = ValidUTF8(d.text);
  GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageType(d.icon),
                                        GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(w), ValidUTF8(d.title).c_str());
  if (const char* icon = IconName(d.icon)) {
    // GTK 3 message dialogs show no picture of their own any more.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(w), image);
    gtk_widget_show(image);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  for (size_t i = 0; i < d.buttons.size(); i++) {
    GtkWidget* b =
        gtk_dialog_add_button(GTK_DIALOG(w), ValidUTF8(d.buttons[i]).c_str(), static_cast<int>(i));
    gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
    if (d.buttons[i] == d.default_button) {
      gtk_dialog_set_default_response(GTK_DIALOG(w), static_cast<int>(i));
      gtk_widget_grab_focus(b);
    }
  }
  gtk_window_present(GTK_WINDOW(w));
  int response = gtk_dialog_run(GTK_DIALOG(w));
  gtk_widget_destroy(w);
  return response >= 0 && static_cast<size_t>(response) < d.buttons.size() ? response : -1;
}

// The clipboard owns a copy of the text until something else is copied.
struct ClipText {
  std::string text;
};

void ClipGet(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
  const auto* c = static_cast<const ClipText*>(data);
  gtk_selection_data_set_text(sel, c->text.data(), static_cast<gint>(c->text.size()));
}

void ClipClear(GtkClipboard*, gpointer data) {
  delete static_cast<ClipText*>(data);
}

// Whether the display server lets this process take the clipboard now. A
// Wayland compositor takes a clipboard offer only from the client that holds
// the keyboard focus (the offer must carry the serial of an input event on one
// of its windows) and drops any other without telling it; so there a copy can
// succeed only while a window of this process is the active one. X11 lets any
// client take it, and GTK checks the ownership it asked for.
bool MayTakeClipboard() {
#ifdef GDK_WINDOWING_WAYLAND
  if (!GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return true;
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* w = windows; w; w = w->next) {
    active = active || gtk_window_is_active(GTK_WINDOW(w->data));
  }
  g_list_free(windows);
  return active;
#else
  return true;
#endif
}

class Desktop : public Services {
 public:
  explicit Desktop(DesktopOptions options) : options_(std::move(options)) {}

  base::Result<std::string> ShowDialog(const Dialog& dialog) override {
    if (base::Error err = Ready()) return err;
    int pressed = -1;
    if (!RunOnUI([&] { pressed = RunDialog(dialog); })) return Unavailable();
    if (pressed < 0) return std::string();
    return dialog.buttons[static_cast<size_t>(pressed)];
  }

  base::Error Notify(std::string_view title, std::string_view text) override {
    return desktopnotify::Notify(title, text);
  }

  base::Error SetClipboard(std::string_view text) override {
    if (base::Error err = Ready()) return err;
    bool owned = false, allowed = true;
    bool ran = RunOnUI([&] {
      if (!(allowed = MayTakeClipboard())) return;
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_text_targets(list, 0);
      int n = 0;
      GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
      auto* data = new ClipText{std::string(text)};
      owned =
          gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), ClipGet, ClipClear, data);
      if (owned) {
        // Hands the text to a clipboard manager, where one runs, so that it
        // also outlives the process.
        gtk_clipboard_set_can_store(cb, nullptr, 0);
        gtk_clipboard_store(cb);
      } else {
        delete data;
      }
      gtk_target_table_free(targets, n);
      gtk_target_list_unref(list);
    });
    if (!ran) return Unavailable();
    if (!allowed) {
      return base::Error(
          "could not take ownership of the clipboard: no window of this program has the "
          "keyboard focus");
    }
    if (!owned) return base::Error("could not take ownership of the clipboard");
    return base::Error();
  }

  void OpenURL(std::string_view url) override {
    std::string u(url);
    // The address is one argument of the program, never shell text. Without
    // G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so nothing waits.
    gchar* argv[] = {const_cast<gchar*>(options_.opener.c_str()), const_cast<gchar*>(u.c_str()),
                     nullptr};
    GError* gerr = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                       nullptr, nullptr, nullptr, &gerr)) {
      base::Error err(gerr ? gerr->message : "spawn failed");
      if (gerr) g_error_free(gerr);
      if (options_.logf) {
        const base::Arg args[] = {base::Arg(err)};
        options_.logf("could not open link: %v", args);
      }
    }
  }

 private:
  // The main thread starts the user interface on first use, so dialogs work
  // before any main loop runs.
  static base::Error Ready() { return InitUI(); }
  static base::Error Unavailable() { return base::Error("the user interface is not running"); }

  DesktopOptions options_;
};

}  // namespace

std::unique_ptr<Services> NewDesktop(DesktopOptions options) {
  return std::make_unique<Desktop>(std::move(options));
}

}  // namespace lm::desktop
