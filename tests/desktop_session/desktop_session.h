// A throw-away desktop for tests: a virtual display (Xvfb on a free display
// number), a session bus, optionally a tray host and a notification service.
// Every process it starts is stopped by its PID when the session ends, and
// nothing else is touched.
//
//   DesktopSession s({.tray = Tray::kStatusNotifier, .notifications = true});
//   ASSERT_FALSE(s.Start()) << ...;   // also points this process at the session
//   ... GTK, libnotify and the tools below now use the session ...
//
// Start sets DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, GDK_BACKEND and
// NO_AT_BRIDGE in this process's environment, so it must run before GTK or D-Bus
// are first used. A missing tool is an error naming it, never a silent skip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace lm::desktop_session {

enum class Tray {
  kNone,
  kStatusNotifier,  // xfce4-panel with one systray plugin: a StatusNotifierItem host
  kXEmbed,          // trayer: an XEmbed-only tray
};

struct Options {
  Tray tray = Tray::kNone;
  bool notifications = false;  // dunst on the session bus
  int width = 1280, height = 800;
};

// What a finished command printed and how it ended.
struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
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
  // Stops every process it started, newest first. Also done on destruction.
  void Stop();

  // Starts a tray host later (for hosts that appear after the application).
  base::Error StartStatusNotifierHost();
  base::Error StartXEmbedTray();
  base::Error StartNotifications();

  // Waits until the bus name has an owner.
  base::Error WaitForBusName(const std::string& name,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Saves a picture of the whole screen (PNG).
  base::Error Screenshot(const std::string& path);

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
  base::Error StartBus();

  Options opts_;
  std::string dir_;
  std::string display_;
  std::string bus_;
  std::vector<Child> children_;
};

// Counts the pixels of the rectangle in a PNG screenshot whose colour differs
// from `background` ("#rrggbb") by more than `tolerance` in some channel.
base::Result<int> CountPixelsUnlike(const std::string& png, int x, int y, int w, int h,
                                    const std::string& background, int tolerance = 40);

}  // namespace lm::desktop_session
