// A throw-away desktop for tests: a virtual display (Xvfb on a free display
// number), a session bus, optionally a tray host and a notification service;
// or a whole GNOME Shell on Wayland (Host::kGnomeWayland, below). Every
// process it starts is stopped by its PID when the session ends, and nothing
// else is touched. A stand-in settings portal for it is in settings_portal.h.
//
//   DesktopSession s({.tray = Tray::kStatusNotifier, .notifications = true});
//   ASSERT_FALSE(s.Start()) << ...;   // also points this process at the session
//   ... GTK, libnotify and the tools below now use the session ...
//
// Start sets DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, GDK_BACKEND and
// NO_AT_BRIDGE in this process's environment, so it must run before GTK or D-Bus
// are first used. A missing tool is an error naming it, never a silent skip.
//
// GNOME Shell on Wayland: `gnome-shell --headless --wayland --virtual-monitor`
// with Xwayland, its own session bus and a system bus of its own. The shell
// takes its no-logind path only when it finds no seats, so Start moves this
// process into a private mount namespace first (private /run, /tmp/.X11-unix),
// which every process it starts afterwards shares and which ends with them;
// the process must still be single-threaded then (Start fails otherwise). The
// shell is its own tray host (the AppIndicator extension), notification
// service and window manager; a test-only extension turns on its unsafe mode
// (screenshots, org.gnome.Shell.Introspect, Eval), and a remote-desktop
// session puts a virtual keyboard and pointer in its seat. Start sets
// WAYLAND_DISPLAY, DISPLAY (Xwayland) and XAUTHORITY, and unsets GDK_BACKEND,
// so that GTK programs take the backend they would take on a user's desktop.
//
// sway (Host::kSway): `sway` on wlroots' headless backend with waybar as its
// bar and tray host (StatusNotifierItem), dunst for notifications and
// Xwayland; the compositor, which refuses to run as root, is told through a
// small preloaded library that root cannot be taken back. Start sets
// WAYLAND_DISPLAY, DISPLAY and SWAYSOCK, and unsets GDK_BACKEND.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace lm::desktop_session {

enum class Tray {
  kNone,
  kStatusNotifier,  // xfce4-panel with one systray plugin: a StatusNotifierItem host
  kXEmbed,          // trayer: an XEmbed-only tray
};

enum class Host {
  kX11,           // Xvfb with what the options below ask for
  kGnomeWayland,  // GNOME Shell on Wayland: tray host, notifications and windows all in one
  kSway,          // sway on Wayland (headless), waybar's tray, dunst, Xwayland
};

struct Options {
  Host host = Host::kX11;
  // For kX11 only (the shell brings its own):
  Tray tray = Tray::kNone;
  bool notifications = false;  // dunst on the session bus
  bool windowManager = false;  // openbox: title bars, focus, an active window, polite close
  int width = 1280, height = 800;
  // The GTK theme the StatusNotifierItem host's panel draws with (GTK_THEME),
  // e.g. "Adwaita:dark" for a dark panel; empty: the default, light one.
  std::string panelTheme = {};
};

// What a finished command printed and how it ended.
struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// A top-level window as the desktop lists it.
struct DesktopWindow {
  int pid = 0;
  std::string title;
  bool focused = false;
  std::string appId;  // Wayland app id, or the class of WM_CLASS on X11
  // GNOME: the application the shell files it under (its dock and Alt-Tab):
  // a desktop entry's id, or "window:N" when none matched. Empty on X11.
  std::string shellApp;
};

// A notification as the desktop shows (or showed) it.
struct ShownNotification {
  std::string title;
  std::string body;
  bool operator==(const ShownNotification&) const = default;
};

// Runs argv (no shell), feeding it `input` on standard input, and waits up to
// the timeout (then kills it and fails).
base::Result<CommandResult> Exec(const std::vector<std::string>& argv, std::string_view input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

class DesktopSession {
 public:
  explicit DesktopSession(Options options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Starts the display, the bus and what the options ask for, and waits until
  // each is ready.
  base::Error Start();
  // Stops every process it started, newest first, and removes the scratch
  // directory. Also done on destruction.
  void Stop();

  // Starts a tray host later (for hosts that appear after the application).
  base::Error StartStatusNotifierHost();
  base::Error StartXEmbedTray();
  base::Error StartNotifications();
  base::Error StartWindowManager();

  // Waits until the bus name has an owner.
  base::Error WaitForBusName(const std::string& name,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Saves a picture of the whole screen (PNG).
  base::Error Screenshot(const std::string& path);

  // ---- the same questions on every desktop ----

  Host host() const { return opts_.host; }
  // The top-level windows (kX11: needs the window manager).
  base::Result<std::vector<DesktopWindow>> Windows();
  // Asks the window with this title to close, as its close button does.
  base::Error CloseWindow(const std::string& title);
  // The clipboard's text, read by another client (xclip; wl-paste on Wayland).
  base::Result<std::string> ReadClipboard();
  // The clipboard's text as an X11 client reads it (xclip; through Xwayland
  // on Wayland).
  base::Result<std::string> ReadX11Clipboard();
  // The notifications the desktop received so far (kX11: dunst, whose shown
  // notifications are closed into its history by this call).
  base::Result<std::vector<ShownNotification>> Notifications();
  bool wayland() const { return opts_.host != Host::kX11; }
  // A window of another program, titled `title`, once it has the focus; ended
  // by StopProcess or with the session.
  base::Result<pid_t> OpenOtherWindow(const std::string& title);
  // GNOME: an activation token from the other window (OpenOtherWindow), as a
  // launcher gets one for the program it starts: a key is typed into it and
  // it asks the compositor for one.
  base::Result<std::string> LaunchToken();
  // Stops a process that the session started.
  void StopProcess(pid_t pid);
  // Runs JavaScript in the GNOME Shell (unsafe mode) and gives its result as
  // the shell writes it (JSON for strings).
  base::Result<std::string> ShellEval(const std::string& js);
  // How long Start took.
  std::chrono::milliseconds startTime() const { return startTime_; }

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return bus_; }
  // The session's scratch directory (logs, configuration, runtime directory).
  const std::string& dir() const { return dir_; }

 private:
  struct Child {
    std::string name;
    pid_t pid;
  };

  base::Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv, int keepFd = -1);
  base::Error Alive(const Child& c);
  base::Error StartDisplay();
  base::Error StartBus(const std::vector<std::string>& env = {});
  base::Error StartX11();
  base::Error StartGnome();
  base::Error StartSway();
  base::Result<std::vector<DesktopWindow>> SwayWindows();
  base::Error StartRemoteDesktop();
  base::Result<std::vector<DesktopWindow>> GnomeWindows();
  base::Result<std::vector<ShownNotification>> GnomeNotifications();
  base::Error GnomeScreenshot(const std::string& path);
  void StopRemoteDesktop();
  base::Result<GVariant*> ShellCall(const std::string& dest, const std::string& path,
                                    const std::string& iface, const std::string& method,
                                    GVariant* params, const char* replyType);

  Options opts_;
  std::string dir_;
  std::string display_;
  std::string bus_;
  std::vector<Child> children_;
  std::chrono::milliseconds startTime_{0};
  // GNOME: this process's connection to the session bus, which also holds
  // the remote-desktop session (the virtual keyboard and pointer live as long
  // as it does).
  GDBusConnection* shellBus_ = nullptr;
  std::string remoteSession_;
};

// ---- top-level windows (with the window manager running) ----

// Moves this process into a private mount namespace of its own (mounts made
// there are not propagated out), as the GNOME session needs. Call it while the
// process is single-threaded (from a static initializer of a test program
// that starts GNOME after other desktops); later calls do nothing.
base::Error EnterPrivateMountNamespace();

// One window the window manager manages, as wmctrl lists it.
struct ManagedWindow {
  std::string id;  // "0x..."
  int pid = 0;
  std::string title;
};
base::Result<std::vector<ManagedWindow>> ManagedWindows();
// The title of the window that has the focus (the window manager's active window).
base::Result<std::string> ActiveWindowTitle();

// ---- the tray seen over D-Bus (StatusNotifierItem and com.canonical.dbusmenu) ----

// One registered status item: its bus name and object path.
struct StatusItem {
  std::string service;
  std::string path;
};

// The items registered with the session's StatusNotifierWatcher.
base::Result<std::vector<StatusItem>> RegisteredStatusItems();

// A text property of a status item ("IconName", "IconThemePath", "Title",
// "Menu", "Id", "Status", ...), printed as text.
base::Result<std::string> StatusItemProperty(const StatusItem& item, const std::string& name);

// One entry of an exported menu, as GetLayout gives it.
struct MenuNode {
  int32_t id = 0;
  std::string label;     // as a host shows it (see rawLabel)
  std::string rawLabel;  // as exported: "__" for "_", "_" before a mnemonic
  std::string type;      // "" or "separator"
  bool visible = true;
  bool enabled = true;
  std::string toggleType;  // "", "checkmark" or "radio"
  int toggleState = -1;    // -1: none
  bool hasIcon = false;    // icon-data or icon-name present
  std::string iconName;           // icon-name: an image the host looks up by name
  std::vector<uint8_t> iconData;  // icon-data: the image as PNG bytes
  std::string childrenDisplay;
  std::vector<MenuNode> children;

  // The first node with this label, depth first; null when none.
  const MenuNode* Find(std::string_view label) const;
  // An outline for failure messages: one line per node.
  std::string Outline(int depth = 0) const;
};

// The whole menu of a status item (its "Menu" object).
base::Result<MenuNode> MenuLayout(const StatusItem& item);

// Sends the "clicked" event for a menu entry, as a host does.
base::Error ClickMenuEntry(const StatusItem& item, int32_t id);
// Tells the exporter that the host is about to show the entry's sub-menu, as
// a host does before it opens one.
base::Error MenuAboutToShow(const StatusItem& item, int32_t id);

// The process id of a bus name's owner (a status item's service).
base::Result<int> BusNameOwnerPID(const std::string& name);

// The pixels of a rectangle of a PNG screenshot whose colour differs from
// `background` ("#rrggbb") by more than `tolerance` in some channel: how many,
// and the box around them (inclusive; meaningless when count is 0).
struct Pixels {
  int count = 0;
  int left = 0, top = 0, right = -1, bottom = -1;
  int centerX() const { return (left + right) / 2; }
  int centerY() const { return (top + bottom) / 2; }
};
base::Result<Pixels> PixelsUnlike(const std::string& png, int x, int y, int w, int h,
                                  const std::string& background, int tolerance = 40);
// The pixels of that rectangle whose colour is within `tolerance` of `color`
// in every channel.
base::Result<Pixels> PixelsLike(const std::string& png, int x, int y, int w, int h,
                                const std::string& color, int tolerance = 40);

}  // namespace lm::desktop_session
