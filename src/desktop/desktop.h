// Desktop services: modal dialogs, desktop notifications, the clipboard and
// opening web addresses, behind one small interface (Services) with a desktop
// implementation (NewDesktop) and a recording test double (Recorder).
//
// The user interface thread: GTK runs on the process's main thread. InitUI
// starts GTK there; RunUILoop runs its main loop. Work for the user interface
// from other threads goes through RunOnUI, which runs it on the main thread
// while the caller waits. The tray bridge (src/tray) uses the same thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace lm::desktop {

// A printf-style log function: a format text and its arguments.
using LogFunc = std::function<void(std::string_view format, base::Args args)>;

// ---- the user interface thread ----

// The application id that every window of the program carries: the desktop
// entry's name, so that docks, task bars and window switchers show the
// program's own icon and name (the Wayland app id and the X11 WM_CLASS).
inline constexpr const char* kApplicationID = "com.larkmesh.gui";

// Starts GTK on the calling thread, which must be the process's main thread,
// and makes it the user interface thread. Later calls return the first
// result. Fails when no display can be opened. Before GTK starts, the process
// takes kApplicationID as its program name and class; once it runs, windows
// get the icon of that name from the icon theme, or the program's own copy
// of it where the theme has none (a build tree, an unusual prefix).
base::Error InitUI();

// Whether the calling thread is the user interface thread.
bool OnUIThread();

// Runs fn on the user interface thread and returns when it has run. On that
// thread fn runs at once. From another thread the call waits for the main loop
// to take it; calls made before the loop first runs wait for it. Returns false,
// without running fn, when the user interface was not started or its loop has
// ended (and has not been started again).
bool RunOnUI(const std::function<void()>& fn);

// Runs the main loop on the user interface thread until QuitUILoop. Returns at
// once when QuitUILoop came first. Calls waiting in RunOnUI when the loop ends
// return false. `started`, when given, runs on the user interface thread once
// the loop runs.
void RunUILoop(const std::function<void()>& started = {});

// Ends the running RunUILoop; callable from any thread. Before any loop has
// run it makes the first one return at once; after a loop has ended, while none
// runs, it does nothing.
void QuitUILoop();

// ---- services ----

// The picture a dialog shows beside its text.
enum class DialogIcon { kNone, kNote, kCaution, kStop, kQuestion };
std::string ToString(DialogIcon icon);

// A modal dialog: a title, a text and buttons from left to right, one of
// which is the default (taken by the Enter key).
struct Dialog {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  std::string default_button;
  DialogIcon icon = DialogIcon::kNone;

  std::string String() const;
  bool operator==(const Dialog&) const = default;
};

class Services {
 public:
  virtual ~Services() = default;

  // Shows the dialog and waits until it is answered. The answer is the text of
  // the button pressed, or empty when the dialog was closed without one.
  // Usable from the main thread before the main loop runs and from any thread
  // while it runs.
  virtual base::Result<std::string> ShowDialog(const Dialog& dialog) = 0;

  // Raises a desktop notification and waits until the notification service
  // has taken it.
  virtual base::Error Notify(std::string_view title, std::string_view text) = 0;

  // Puts the text on the clipboard. The text stays there after the call
  // (until something else is copied; with a clipboard manager also after the
  // process ends).
  virtual base::Error SetClipboard(std::string_view text) = 0;

  // Opens a web address with the desktop's default handler without waiting for
  // it. A failure to start the handler is logged as "could not open link: %v".
  virtual void OpenURL(std::string_view url) = 0;
};

// The error dialog: one "OK" button that is also the default, the stop icon;
// the caller waits until it is dismissed and its answer is ignored.
void ErrorDialog(Services& services, std::string_view title, std::string_view text);

// The question dialog: buttons "No" and "Yes", "No" the default. The answer is
// yes only when "Yes" was pressed.
base::Result<bool> QuestionDialog(Services& services, std::string_view title,
                                  std::string_view text);

struct DesktopOptions {
  // Where "could not open link" goes; nothing is logged when empty.
  LogFunc logf = {};
  // The program that opens addresses; it gets the address as its only argument.
  std::string opener = "xdg-open";
};

// The services of the running desktop: GtkMessageDialog, libnotify (package
// desktopnotify), GtkClipboard, xdg-open.
std::unique_ptr<Services> NewDesktop(DesktopOptions options = {});

// A test double that records every call. Dialogs are answered from a queue of
// answers, or with their default button when the queue is empty; each service
// can be made to fail.
class Recorder : public Services {
 public:
  struct Notification {
    std::string title, text;
    bool operator==(const Notification&) const = default;
  };

  base::Result<std::string> ShowDialog(const Dialog& dialog) override;
  base::Error Notify(std::string_view title, std::string_view text) override;
  base::Error SetClipboard(std::string_view text) override;
  void OpenURL(std::string_view url) override;

  // Scripting.
  void QueueDialogAnswer(std::string answer);
  void FailDialogs(base::Error err);
  void FailNotify(base::Error err);
  void FailClipboard(base::Error err);

  // What was asked for, in order. A failed call is recorded too.
  std::vector<Dialog> Dialogs() const;
  std::vector<Notification> Notifications() const;
  std::vector<std::string> ClipboardWrites() const;
  std::string Clipboard() const;  // the last successful write
  std::vector<std::string> OpenedURLs() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  base::Error dialog_err_, notify_err_, clipboard_err_;
  std::vector<Dialog> dialogs_;
  std::vector<Notification> notifications_;
  std::vector<std::string> clipboard_writes_;
  std::string clipboard_;
  std::vector<std::string> urls_;
};

}  // namespace lm::desktop
