// Driving the real larkmesh-gui and larkmesh-devd programs on a virtual
// desktop (desktop_session): child processes, devd's /state page, the tray
// menu over D-Bus, the status image, and the host's menu on screen. Shared by
// the end-to-end test and the headless run of scripts/run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "desktop_session/desktop_session.h"
#include "testutil/log_sink.h"
#include "testutil/read_file.h"

namespace lm::cmd::larkmesh_gui {

// Polls pred every 50 ms until it holds (true) or the limit passes (false).
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// The file's bytes; "" when it cannot be read (missing, or a /proc file of a
// process that ended meanwhile). Never throws; testutil::ReadWhole tells the
// two apart.
std::string ReadFile(const std::string& path);
// The last lines of a text, for messages.
std::string Tail(const std::string& text, size_t lines = 40);

// A started program: standard input from /dev/null, standard output and error
// into <logBase>.out and <logBase>.err, SIGTERM when the starting process
// dies. Ended (SIGTERM, then SIGKILL) when it goes out of scope.
class Child {
 public:
  // env entries ("NAME=value") replace the variables of that name.
  static base::Result<std::unique_ptr<Child>> Start(const std::string& logBase,
                                                    std::vector<std::string> argv,
                                                    const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  bool Running();
  // The exit status once the process ends within the limit (-1: ended by a
  // signal); nothing while it runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }
  const std::string& errPath() const { return errPath_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// A scratch directory with a short path (a socket path must fit in 108
// bytes), removed with everything in it.
struct Scratch {
  Scratch();
  ~Scratch();
  std::string dir;
};

// What /proc says of a running process: its threads, the context switches
// of those threads so far (voluntary and involuntary), its resident memory
// and, of that, the anonymous part (smaps_rollup's "Anonymous": the heap, the
// allocator's other arenas and the thread stacks; 0 when it cannot be read).
struct ProcessFigures {
  int threads = 0;
  uint64_t switches = 0;
  uint64_t rssKiB = 0;
  uint64_t anonKiB = 0;
  std::map<int, uint64_t> perThread;  // thread id -> its context switches
};
base::Result<ProcessFigures> ReadProcessFigures(pid_t pid);
// The context switches between two readings: of the threads seen in both,
// the growth; of threads that started in between, all of theirs (a thread
// that ended in between is not seen).
uint64_t SwitchesBetween(const ProcessFigures& before, const ProcessFigures& after);

// What devd's /state page says.
struct DevdState {
  std::string State;
  std::string LoginName;
  bool WantRunning = false;
  std::string ExitNodeID;

  static constexpr auto JsonFields() {
    using T = DevdState;
    return std::tuple{base::JsonMember("State", &T::State),
                      base::JsonMember("LoginName", &T::LoginName),
                      base::JsonMember("WantRunning", &T::WantRunning),
                      base::JsonMember("ExitNodeID", &T::ExitNodeID)};
  }
};

// larkmesh-devd as a child process.
class DevdProcess {
 public:
  // Starts it on the socket with the scenario (none when empty: the flags say
  // what it serves, such as --generate N) and further flags, and waits until
  // it says "ready".
  static base::Result<std::unique_ptr<DevdProcess>> Start(const std::string& program,
                                                          const std::string& logBase,
                                                          const std::string& socket,
                                                          const std::string& scenario,
                                                          const std::vector<std::string>& flags);
  base::Result<DevdState> State() const;
  int webPort() const { return port_; }
  Child& proc() { return *proc_; }

 private:
  std::unique_ptr<Child> proc_;
  int port_ = 0;
};

// larkmesh-logd as a child process: HTTPS with an authority of its own,
// whose certificate it writes to dir/logd-ca.pem; flags go after those.
struct LogdProcess {
  std::unique_ptr<Child> proc;
  std::string url;  // https://localhost:N
  std::string caPath;

  // Starts it and waits until it says "ready".
  static base::Result<LogdProcess> Start(const std::string& program, const std::string& dir,
                                         const std::vector<std::string>& flags = {});
};

// larkmesh-gui as a child process with its own home and configuration
// directories under dir, talking to the daemon on socket. Its log goes to a
// log server of its own on loopback (LM_LOG_TARGET), so that uploads neither
// leave the machine nor keep failing. env entries ("NAME=value") replace the
// variables of that name, these included.
class GuiProcess {
 public:
  static base::Result<std::unique_ptr<GuiProcess>> Start(const std::string& program,
                                                         const std::string& dir,
                                                         const std::string& socket,
                                                         std::vector<std::string> args,
                                                         const std::string& logName = "gui",
                                                         const std::vector<std::string>& env = {});
  // Its status item, once the session's watcher lists it.
  base::Result<desktop_session::StatusItem> WaitForItem(std::chrono::milliseconds limit);
  // The variables that make another launch share its home, daemon and log
  // server (env entries given to Start replace those of the same name).
  const std::vector<std::string>& env() const { return env_; }
  Child& proc() { return *proc_; }
  // What arrived at its log server.
  testutil::LogSink& logs() { return *logs_; }

 private:
  std::vector<std::string> env_;
  std::unique_ptr<testutil::LogSink> logs_;  // outlives the process
  std::unique_ptr<Child> proc_;
};

// ---- the menu over D-Bus ----

// The entries that show: their labels, "---" for separators.
std::vector<std::string> Shown(const desktop_session::MenuNode& m);
bool IsShown(const desktop_session::MenuNode& m, const std::string& label);
bool Checked(const desktop_session::MenuNode* n);
// How many entries the sub-menu with this label shows; 0 when there is none.
size_t ShownCount(const desktop_session::MenuNode& m, const std::string& label);
// Clicks the entry with this label (as the host does, over D-Bus); an error
// when the menu has none.
base::Error Click(const desktop_session::StatusItem& item, const desktop_session::MenuNode& menu,
                  const std::string& label);

// Clicks the "Open GUI" entry (`label`, in the program's language) of `gui`'s
// menu until `done` holds. The program may take a click and do nothing more:
// within 500 ms of the last click it took ("openGUI throttle limited"), or
// while the window that just ended still holds the launch slot, so that the
// click only asks that window to come forward and nobody hears it ("send gui
// control event error: not watcher"). Each such line (or 5 s without one or
// `done`: the program's log limits its rate) is answered with another click,
// made 600 ms or more after the last, beyond the throttle. An error when
// `done` never holds within the patience.
base::Error ClickOpenGUI(const desktop_session::StatusItem& item,
                         const desktop_session::MenuNode& menu, const std::string& label,
                         const Child& gui, const std::function<bool()>& done,
                         std::chrono::milliseconds patience);

// Which status image the item shows: the name of the asset ("IconOnline", ...)
// whose symbolic icon it shows (by the icon's name, "<symbolic name without
// -symbolic>-<colour>-symbolic", with its file present), or whose alpha channel
// a PNG icon file has (template images are tinted, so only the alpha counts);
// "unknown ..." otherwise.
std::string StatusImage(const desktop_session::StatusItem& item);

// ---- the desktop window ----

// The title of the program's desktop window.
inline const std::string kWindowTitle = "云雀智能组网";

// The pids of the managed windows with that title; none when the window
// manager cannot be asked.
std::vector<int> WindowPids();

// ---- the host's menu on screen ----

// The tray host's menu (xfce4-panel in desktop_session), opened with a click
// on the panel icon and walked with the keyboard, as a user does.
class ScreenMenu {
 public:
  // scratchShot: where screenshots taken while waiting go.
  ScreenMenu(desktop_session::DesktopSession& session, std::string scratchShot);
  ~ScreenMenu();  // Close

  // Clicks the icon and waits until the menu shows.
  base::Error Open();
  // Selects the top-level entry (as the exported menu m lists it) with the
  // keyboard and opens its sub-menu; waits until the sub-menu shows.
  base::Error OpenSubMenu(const desktop_session::MenuNode& m, const std::string& label);
  // Saves the screen to path; fails when the picture shows no open menu.
  base::Error Save(const std::string& path);
  // Closes the menu and waits until it is gone.
  base::Error Close();

 private:
  base::Result<desktop_session::Pixels> Shot(int x, int y, int w, int h, const char* background);

  desktop_session::DesktopSession& session_;
  std::string scratch_;
  desktop_session::Pixels box_;
  bool open_ = false;
};

}  // namespace lm::cmd::larkmesh_gui
