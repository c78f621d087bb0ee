// The program's entry: the menu-bar process, or a sub-command ("/gui" is the
// window process, which the window program runs), or --help / --version, which
// answer and exit before anything else. One menu-bar process per user holds
// the instance lock; a second launch hands a show-yourself event to it and
// exits.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "buildcfg.h"
#include "cmd/larkmesh-gui/app.h"
#include "cmd/larkmesh-gui/debug_listener.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"
#include "envknob/envknob.h"
#include "logpolicy/logpolicy.h"
#include "net/dnscache/dnscache.h"
#include "safesocket/safesocket.h"
#include "version/version.h"

LM_VERSION_MAIN_PACKAGE("larkmesh.com/cmd/larkmesh-gui");

namespace lm::cmd::larkmesh_gui {
namespace {

using types::logger::Std;
using SubCommand = std::function<base::Error(const std::vector<std::string>& args)>;

// "/gui": the window program takes this process over, with the same
// arguments, descriptors and process id. Returns only when it cannot.
base::Error ExecWindowProgram(const std::vector<std::string>& args) {
  auto path = launcher::WindowProgramPath();
  if (!path.ok()) return path.error();
  std::vector<std::string> argv = args;
  argv[0] = *path;
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv(path->c_str(), cargs.data());
  return base::Error::FromErrno(errno, "exec", *path);
}

// Sub-commands by their argument; an empty entry is not offered here.
const std::map<std::string, SubCommand, std::less<>>& subCommands() {
  static const std::map<std::string, SubCommand, std::less<>> m = {
      {"/install", nullptr},
      {"/uninstall", nullptr},
  };
  return m;
}

// What --help prints: the program, its argument, the variables that matter to
// a user and its files. The manual page is made from it.
std::string Usage() {
  return base::Sprintf(
      "Usage: larkmesh-gui [-startup]\n"
      "  or:  larkmesh-gui --help | --version\n"
      "\n"
      "The desktop front end of the Larkmesh mesh network client: a tray (status\n"
      "area) program that shows and steers the Larkmesh daemon of this computer,\n"
      "with a window for devices and settings. It runs once per user: starting it\n"
      "again opens the window of the one that runs. It needs a graphical session;\n"
      "without one it says why and exits with status 1.\n"
      "\n"
      "Options:\n"
      "  -startup      start in the tray without opening the window (the\n"
      "                start-at-login entry passes it)\n"
      "  --help        print this help and exit\n"
      "  --version     print the version and exit\n"
      "\n"
      "Any other argument is ignored.\n"
      "\n"
      "Environment:\n"
      "  LM_DAEMON_SOCKET     the daemon's socket (default %s)\n"
      "  ALL_PROXY, NO_PROXY  a socks5:// or socks5h:// proxy for the program's own\n"
      "                       connections (log uploads), and the hosts that bypass it\n"
      "  SSL_CERT_FILE, SSL_CERT_DIR\n"
      "                       the certificates trusted first for those connections\n"
      "  LM_LOG_TARGET        upload the diagnostic log to this http:// or https://\n"
      "                       base URL instead of the log collection server\n"
      "  LM_DEBUG_LOG_TIME    1: every console line starts with the date and time\n"
      "  XDG_CONFIG_HOME      the user configuration directory (default ~/.config)\n"
      "\n"
      "Files:\n"
      "  $XDG_CONFIG_HOME/LarkmeshGUI/\n"
      "                       preferences (config.db), the instance lock\n"
      "                       (running.lock, running.lock.pid), the diagnostic\n"
      "                       log's identity (larkmesh-gui.log.conf) and its lines\n"
      "                       not yet uploaded (larkmesh-gui.log1.txt and\n"
      "                       larkmesh-gui.log2.txt)\n"
      "  $XDG_CONFIG_HOME/autostart/com.larkmesh.gui.desktop\n"
      "                       start at login: there while the setting is on (the\n"
      "                       first run writes it; \"Start on login\" in the tray\n"
      "                       menu switches it)\n",
      safesocket::DefaultSocketPath());
}

// --help and --version: answered before anything else, with no file written,
// no lock taken and nothing logged. False for any other first argument.
bool AnswerInfo(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  std::string text;
  if (args[1] == "--help") {
    text = Usage();
  } else if (args[1] == "--version") {
    text = base::Sprintf("larkmesh-gui %s\n", version::Long());
  } else {
    return false;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return true;
}

void ReportListenerError(const std::string& err) {
  Std().Println(err);
}

// The error dialog of the entry: fixed title, one "OK" button, stop icon.
void EntryErrorDialog(const std::string& text) {
  auto desktop = desktop::NewDesktop({});
  desktop::ErrorDialog(*desktop, "发生错误", text);
}

base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::FromErrno(errno ? errno : ENOENT, "open", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error WritePid(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  std::string pid = base::Sprintf("%d", int64_t(::getpid()));
  ssize_t n = ::write(fd, pid.data(), pid.size());
  int e = errno;
  ::close(fd);
  if (n != ssize_t(pid.size())) return base::Error::FromErrno(n < 0 ? e : EIO, "write", path);
  return {};
}

// Gives the uploader one second to send what it has; what is left waits in
// the disk buffer for the next run.
void ShutdownLog(logpolicy::Policy& policy) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  (void)policy.Shutdown(ctx);
  cancel();
}

int MenuBar(const std::vector<std::string>& args) {
  // The knobs, first of all: a bad value ends the program with the knob's
  // message before anything starts or shows.
  const bool debugMemory = envknob::boolOr("LM_DEBUG_MEMORY", false);
  net::dnscache::ReadKnobs();

  // On Wayland only the client with the keyboard focus may take the clipboard,
  // and a tray click leaves the focus with the desktop's own menu; through
  // Xwayland, where a desktop has it, copies from the tray work. The window
  // program stays a native Wayland client.
  gdk_set_allowed_backends("x11,wayland");
  // Taken before any thread starts, and before GTK would take it for itself: it
  // goes to the window this launch asks for.
  const std::string activationToken = TakeActivationToken();
  // The desktop first: a run that cannot show anything (no graphical session,
  // a wrong DISPLAY) writes nothing for the user and does not read as success.
  if (auto err = desktop::InitUI()) {
    std::fprintf(stderr, "larkmesh-gui: cannot open the desktop: %s\n", err.Text().c_str());
    return 1;
  }
  auto listener = StartDebugListener(6060, ReportListenerError);

  auto userDir = launcher::UserConfigDir();
  if (!userDir.ok()) {
    EntryErrorDialog(userDir.error().Text());
    return 0;
  }
  const std::string dir = *userDir + "/LarkmeshGUI";
  const std::string statePath = dir + "/config.db";

  struct stat st;
  if (::stat(dir.c_str(), &st) < 0 && errno == ENOENT) {
    (void)launcher::CreateLaunchFile(true);  // first run: start at login
  }
  if (auto err = base::MkdirAll(dir, 0700)) {
    Std().Printf("initialize: create config directory error: %s\n", err.Text());
    return 0;
  }

  const std::string lockPath = dir + "/running.lock";
  const std::string pidPath = lockPath + ".pid";
  Std().Println("Instance lock", lockPath);

  int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  bool locked = lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
  if (!locked && lockFd >= 0) {
    ::close(lockFd);
    lockFd = -1;
  }
  if (!locked) {
    auto pid = ReadWhole(pidPath);
    if (pid.ok()) {
      std::string name = base::Sprintf("larkmesh-main-event-%s", *pid);
      Std().Printf("send gui event %s, invoked=yes", name);
      GUIControlEvent ev;
      ev.Invoked = true;
      if (!activationToken.empty()) ev.ActivationToken = activationToken;
      if (auto err = fifoSendEvent(name, ev)) Std().Println("fifoSendEvent invoke error:", err);
      return 0;
    }
    // The pid file cannot be read: run on as a further instance without the lock.
  }
  struct ReleaseLock {
    int fd;
    ~ReleaseLock() {
      if (fd >= 0) ::close(fd);
    }
  } release{lockFd};

  if (auto err = WritePid(pidPath)) Std().Println("Writing main pid error:", err.Text());

  // A start-at-login entry written by this program at another path (moved,
  // or another copy) now starts this one.
  if (auto refreshed = launcher::RefreshLaunchFile(launcher::ExecutablePath()); !refreshed.ok()) {
    Std().Println("start at login: cannot update the entry:", refreshed.error().Text());
  } else if (*refreshed) {
    Std().Printf("start at login: the entry now starts %s\n", *launcher::ExecutablePath());
  }

  ::setenv("LM_LOGS_DIR", dir.c_str(), 1);

  // From here on every line goes through the log policy (filtered, buffered
  // on disk, uploaded). Its shutdown, with a deadline of one second, is due
  // on every return from here on, before the lock's release.
  std::unique_ptr<logpolicy::Policy> policy = logpolicy::New(buildcfg::kLogCollection);
  struct ShutdownPolicy {
    logpolicy::Policy* p;
    ~ShutdownPolicy() { ShutdownLog(*p); }
  } shutdownPolicy{policy.get()};

  types::logger::Logf logf = Std().AsLogf();
  if (debugMemory) logf = types::logger::RusagePrefixLog(logf);
  logf = types::logger::RateLimitedFnWithClock(logf, std::chrono::seconds(5), 5, 100,
                                               [] { return std::chrono::system_clock::now(); });

  auto desktop = desktop::NewDesktop({logf});

  auto store = ipn::store::New(logf, statePath);
  if (!store.ok()) {
    desktop::ErrorDialog(*desktop, "发生错误", store.error().Text());
    return 0;
  }

  AppConfig cfg;
  cfg.logf = logf;
  cfg.store = *store;
  cfg.bus = std::make_shared<EventBus>();
  cfg.facility = &tray::Default();
  cfg.facility->SetLogf(logf);
  cfg.desktop = desktop.get();
  cfg.args = args;
  // The controller ends the process itself on its way out (Exit, a signal,
  // the daemon's error): the log's shutdown is due there too.
  cfg.exit = [p = policy.get()](int code) {
    ShutdownLog(*p);
    std::fflush(nullptr);
    std::_Exit(code);
  };
  // The window process is the window program, so that this process never
  // loads the web engine.
  auto window = launcher::WindowProgramPath();
  cfg.exe_path = window.ok() ? *window : std::string(launcher::kWindowProgram);
  cfg.activation_token = activationToken;
  App app(std::move(cfg));
  (void)app.Start();
  return 0;
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui

// Under LeakSanitizer (development builds): GTK, GLib and the libraries below
// them keep process-wide allocations they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libdbusmenu\nleak:libayatana\nleak:libnotify.so\nleak:libX11.so\n"
         "leak:libgdk_pixbuf\nleak:libatk\nleak:libharfbuzz.so\n";
}

int main(int argc, char** argv) {
  using namespace lm::cmd::larkmesh_gui;
  std::vector<std::string> args(argv, argv + argc);
  if (AnswerInfo(args)) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  if (argc > 1 && args[1] == "/gui") {
    lm::base::Error err = ExecWindowProgram(args);
    Std().SetFlags(0);
    Std().Fatal(err.Text());
  }
  if (argc > 1) {
    const auto& subs = subCommands();
    auto it = subs.find(args[1]);
    if (it != subs.end()) {
      auto listener = StartDebugListener(6061, ReportListenerError);
      if (!it->second) {
        Std().SetFlags(0);
        Std().Fatalf("%s not available on %v", args[1], lm::buildcfg::kOSName);
      }
      if (auto err = it->second(std::vector<std::string>(args.begin() + 2, args.end()))) {
        Std().SetFlags(0);
        Std().Fatal(err.Text());
      }
      return 0;
    }
  }
  return MenuBar(args);
}
