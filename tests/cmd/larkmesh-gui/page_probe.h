// The web page in the real desktop window, seen and driven from outside as a
// user does: the program's own loader page with a probe script added, loaded
// through the LARKMESH_DEBUG_GUI_URL knob, reports what the page shows
// (through appLog, so the lines land in the program's log); clicks go to the
// window through the X server (xdotool) at the places the probe reported;
// screenshots are taken of the window alone. The probe only reads the page: it
// calls nothing but appLog and changes nothing.
//
// Shared by the page's end-to-end test and the headless run of scripts/run.
// Not thread-safe; one PageWindow per test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

namespace lm::cmd::larkmesh_gui {

// The middle of an element on the page, in the window's coordinates.
struct PageBox {
  double x = 0, y = 0, w = 0, h = 0;

  static constexpr auto JsonFields() {
    using T = PageBox;
    return std::tuple{base::JsonMember("x", &T::x), base::JsonMember("y", &T::y),
                      base::JsonMember("w", &T::w), base::JsonMember("h", &T::h)};
  }
};

// One report of the probe: what the page shows at one moment.
struct PageReport {
  // "loader" (the bouncing letters), "waiting" (the overlay), "auth" (a
  // log-in or state view), "main" (header, sidebar, screen), "none".
  std::string view;
  std::vector<std::string> views;  // every view shown since the page loaded, in order
  std::string doc;                 // a token of the document: another after a reload
  std::string login;               // the login name the main view's header shows
  std::string text;                // the log-in view's message
  std::string button;              // the log-in view's button, if any
  std::string screen;              // the sidebar entry that is active
  std::vector<std::string> peers;  // the device names the device list shows
  std::vector<std::string> exits;  // the exit-node choices shown
  std::map<std::string, bool> switches;       // by label: on or off
  std::map<std::string, PageBox> targets;     // clickable things by label
  std::string dialog;                         // the title of the dialog that is open, if any
  std::string focus;      // the name of the control that has the keyboard focus ("" for none)
  std::string focusKind;  // its kind: "side-item", "switch", "copy-item", "msgbox-ok", ...
  std::vector<std::string> menu;              // the entries of the drop-down list that is open
  std::vector<std::string> toasts;            // the messages in the corner
  bool dark = false;                          // the page's prefers-color-scheme is dark
  int width = 0, height = 0;                  // the page's viewport
  // In the main view: what does not fit the window, one line each (a box
  // that scrolls sideways or reaches past the right edge, text cut short
  // without a tooltip giving it whole); empty when everything fits.
  std::vector<std::string> misfits;
  std::vector<std::string> cut;  // in the main view: every text cut short (ellipsis), whole

  static constexpr auto JsonFields() {
    using T = PageReport;
    return std::tuple{
        base::JsonMember("view", &T::view),       base::JsonMember("views", &T::views),
        base::JsonMember("doc", &T::doc),         base::JsonMember("login", &T::login),
        base::JsonMember("text", &T::text),       base::JsonMember("button", &T::button),
        base::JsonMember("screen", &T::screen),   base::JsonMember("peers", &T::peers),
        base::JsonMember("exits", &T::exits),     base::JsonMember("switches", &T::switches),
        base::JsonMember("targets", &T::targets), base::JsonMember("dialog", &T::dialog),
        base::JsonMember("width", &T::width),     base::JsonMember("height", &T::height),
        base::JsonMember("misfits", &T::misfits), base::JsonMember("cut", &T::cut),
        base::JsonMember("focus", &T::focus),     base::JsonMember("focusKind", &T::focusKind),
        base::JsonMember("menu", &T::menu),       base::JsonMember("toasts", &T::toasts),
        base::JsonMember("dark", &T::dark)};
  }
};

// Writes the program's loader page with the probe added to dir/probed-loader.html;
// the value to give LARKMESH_DEBUG_GUI_URL.
base::Result<std::string> WriteProbedLoader(const std::string& dir);

// Every report the probe logged so far in a program log, oldest first (lines
// that do not parse are skipped).
std::vector<PageReport> PageReports(const std::string& log);

// The desktop window of a running larkmesh-gui whose log is at logPath.
class PageWindow {
 public:
  explicit PageWindow(std::string logPath) : log_(std::move(logPath)) {}

  // Waits until the latest report satisfies pred and has stayed the same for
  // `still` (layout settled); the report, or nothing when the limit passed.
  std::optional<PageReport> WaitFor(const std::function<bool(const PageReport&)>& pred,
                                    std::chrono::milliseconds limit,
                                    std::chrono::milliseconds still = std::chrono::milliseconds(600));
  // The latest report (empty when none came yet).
  PageReport Last() const;

  // Finds the window on the screen (its X window id and process), once.
  base::Error Find(std::chrono::milliseconds limit);
  // A pointer click at the middle of the target with this label in r.
  base::Error Click(const PageReport& r, const std::string& label);
  // Keys through the X server to the window, which gets the input focus
  // first: xdotool key names, "Tab", "shift+Tab", "Return", "space", "Escape".
  base::Error Key(const std::string& keys);
  // Types ASCII text the same way.
  base::Error Type(const std::string& text);
  // Presses Tab (Shift+Tab when backwards) until the report's focus satisfies
  // pred, at most `presses` times, each time waiting for the focus to move.
  base::Result<PageReport> TabTo(const std::function<bool(const PageReport&)>& pred, bool backwards,
                                 int presses, std::chrono::milliseconds limit);
  // Clicks the sidebar entry until it is the active one.
  base::Result<PageReport> Choose(const std::string& label, std::chrono::milliseconds limit);
  // Saves a picture of the window alone (PNG).
  base::Error Screenshot(const std::string& path);
  // The window process: SIGTERM, then SIGKILL when it has not ended in 5 s;
  // waits until it is gone (reaped by whoever its parent is).
  void End();

  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  std::string window_;  // X window id
  pid_t pid_ = 0;
};

}  // namespace lm::cmd::larkmesh_gui
