/*
 * Runs a throwaway desktop for tests and answers questions about it. Start dispatches on the host
 * option; for X11, StartX11 makes a temporary directory, sets this process's environment and
 * starts Xvfb, a private session bus, an optional tray host, a notification daemon and a window
 * manager in that order, waiting for each to be ready. Every child process is forked by one
 * long-lived spawner thread, logs to "<name>.log" in the session directory and is tracked in
 * children_. The query helpers (windows, clipboard, notifications, screenshots, pixel counts)
 * mostly run short commands through Exec. Stop, which the destructor also calls, ends the children
 * newest first and deletes the directory.
 */
#include "desktop_session/desktop_session.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <simdjson.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/fmt.h"
#include "desktop_session/internal.h"

// The environment of this process: Exec hands it to each command, and Spawn copies it under any
// extra entries.
extern char** environ;

namespace lm::desktop_session {

using internal::MkdirAll;
using internal::NeedPrograms;
using internal::WriteFile;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The xfce4-panel configuration: one panel along the top, holding only the
// notification area plugin (StatusNotifierItem host and XEmbed tray), light.
constexpr const char* kPanelConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="false"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// Stops a process we started: TERM, then KILL after a grace period; reaps it.
void Terminate(pid_t pid) {
  // kill with 0 or a negative pid would signal a whole process group, so only real pids go on.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // ECHILD means the child has already been reaped (Alive can do that), so there is nothing left
    // to wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(20ms);
  }
  // Reached after 3 s of polling every 20 ms; the blocking waitpid then reaps the killed child.
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

// The pointers point into v's strings and end with the null that exec needs, so v must stay alive
// and unchanged while they are used; callers pass a copy they keep.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace internal {

// The stream state is checked after close, so an error while flushing the data is reported too.
base::Error WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  f.close();
  if (!f) return base::Errorf("writing %s failed", path);
  return base::Error();
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  // Missing parent directories are created, and a directory that already exists counts as success.
  if (g_mkdir_with_parents(path.c_str(), static_cast<int>(mode)) != 0) {
    return base::Error::FromErrno(errno, "mkdir", path);
  }
  return base::Error();
}

bool OnPath(const std::string& prog) {
  gchar* p = g_find_program_in_path(prog.c_str());
  bool found = p != nullptr;
  g_free(p);
  return found;
}

// Stops at the first program that is not on the search path and names only that one.
base::Error NeedPrograms(std::initializer_list<const char*> progs) {
  for (const char* p : progs) {
    if (!OnPath(p)) {
      return base::Errorf("%s is not installed (scripts/deps installs the desktop test tools)", p);
    }
  }
  return base::Error();
}

std::string JSString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += base::Sprintf("\\u%04x", int(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace internal

// GTK, GLib and the X and D-Bus libraries keep process-wide allocations they
// never free; a test program that starts them links this file.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this newline-separated list of leak patterns when the program starts.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libdbusmenu\nleak:libayatana\nleak:libnotify.so\nleak:libX11.so\n"
         "leak:libgdk_pixbuf\nleak:libatk\nleak:libharfbuzz.so\n"
         "leak:libwebkit2gtk\nleak:libjavascriptcoregtk\n";
}

// Both output pipes are drained in one poll loop, so a command that fills standard error while the
// loop waits on standard output cannot stall. On timeout the command is killed and an error
// quoting its standard error is returned; a signal death gives status -1.
base::Result<CommandResult> Exec(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout) {
  if (argv.empty()) return base::Error("exec: no program");
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions give the child
  // its own copies on 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    return base::Error::FromErrno(errno, "pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // CStrings needs mutable strings, and argv is const.
  std::vector<std::string> args = argv;
  auto cargs = CStrings(args);
  pid_t pid;
  // posix_spawnp looks the program up on the search path; on failure it returns an error number
  // instead of setting errno.
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the child's ends must be closed, or reading would never see end of file
  // after the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return base::Errorf("exec %s: %v", argv[0], base::Error::FromErrno(rc));
  }
  // Standard input is small here; write it all, then close.
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in[1]);

  CommandResult res;
  auto deadline = Clock::now() + timeout;
  bool outOpen = true, errOpen = true, timedOut = false;
  char buf[4096];
  while (outOpen || errOpen) {
    // The time left is recomputed each round, so the timeout limits the whole read and not each
    // poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // poll ignores a descriptor of -1, so a stream that has reached end of file stops being
    // polled.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      // A hang-up with no data left makes read return 0, and that marks the stream closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  // Without a timeout both pipes reached end of file, and the blocking waitpid below waits for the
  // exit and reaps the command.
  if (timedOut) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  if (timedOut) {
    return base::Errorf("%s did not finish within %v (stderr %q)", argv[0], timeout, res.err);
  }
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

DesktopSession::DesktopSession(Options options) : opts_(options) {}

DesktopSession::~DesktopSession() {
  Stop();
}

// Only pids in children_ are stopped; any other pid is left alone.
void DesktopSession::StopProcess(pid_t pid) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const Child& c) { return c.pid == pid; });
  if (it == children_.end()) return;
  Terminate(pid);
  children_.erase(it);
}

// Children are ended newest first, the reverse of the order they were started, so the display and
// bus go last.
void DesktopSession::Stop() {
  StopRemoteDesktop();
  while (!children_.empty()) {
    Terminate(children_.back().pid);
    children_.pop_back();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because the
    // destructor runs this.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

namespace {

// Starts one child: standard input from /dev/null, output to the log file,
// keepFd left open, its own process group, and SIGKILL when this process dies
// (also when it crashes and no destructor runs).
struct SpawnRequest {
  // An absolute path, because execve does not search the path.
  std::string path;
  // env is the whole environment of the child, not only additions.
  std::vector<std::string> argv, env;
  std::string log;
  // A descriptor that must stay open across exec in the child; -1 for none.
  int keepFd = -1;
  // Stays -1 when the child could not be started; err then holds the errno value.
  pid_t pid = -1;
  int err = 0;
  // Set by the spawner thread under its mutex; Run waits for it.
  bool done = false;
};

// Every allocation and the log open happen before fork, because between fork and exec only
// async-signal-safe calls may be made.
void SpawnNow(SpawnRequest& r) {
  auto cargs = CStrings(r.argv);
  auto cenv = CStrings(r.env);
  int logFd = open(r.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    r.err = errno;
    return;
  }
  int errPipe[2];
  // The error pipe is close-on-exec: a successful execve closes the child's write end, so the
  // parent reads 0 bytes, while a failed exec writes its errno there.
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = errno;
    close(logFd);
    return;
  }
  // The parent pid is taken before fork so that the child can tell whether the parent died before
  // the death signal was set up.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A different parent means the original one has already gone, and the death signal would never
    // come.
    if (getppid() != parent) _exit(127);
    // Its own process group, so signals sent to the test program's group do not reach it.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    // Clears close-on-exec on keepFd so that it survives the exec; Xvfb writes its display number
    // through this descriptor.
    if (r.keepFd >= 0) fcntl(r.keepFd, F_SETFD, 0);
    execve(r.path.c_str(), cargs.data(), cenv.data());
    int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  // Without closing the parent's copy of the write end, the read below would never see end of
  // file.
  close(errPipe[1]);
  close(logFd);
  if (pid < 0) {
    r.err = errno;
    close(errPipe[0]);
    return;
  }
  int childErr = 0;
  // A whole int read back means exec failed: the child has already exited and is reaped here, and
  // its errno becomes the error.
  if (read(errPipe[0], &childErr, sizeof childErr) == sizeof childErr) {
    waitpid(pid, nullptr, 0);
    r.err = childErr;
  } else {
    r.pid = pid;
  }
  close(errPipe[0]);
}

// The thread that forks every child: it lives as long as the process, so the
// children's death signal fires only when the process ends.
class Spawner {
 public:
  // Allocated once and never freed, so the spawning thread never runs against a destroyed object
  // while the process exits.
  static Spawner& Get() {
    static Spawner* s = new Spawner;
    return *s;
  }
  // Blocks until the spawner thread has handled r, so r, on the caller's stack, outlives its use.
  void Run(SpawnRequest& r) {
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    cv_.notify_all();
    // One condition variable wakes both the spawner and the waiting callers, so every notify is
    // notify_all.
    cv_.wait(lock, [&] { return r.done; });
  }

 private:
  Spawner() {
    std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        SpawnRequest* r = queue_.front();
        queue_.erase(queue_.begin());
        // The lock is released while forking so that other callers can queue their requests
        // meanwhile.
        lock.unlock();
        SpawnNow(*r);
        lock.lock();
        r->done = true;
        cv_.notify_all();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SpawnRequest*> queue_;
};

}  // namespace

// The child gets the current environment followed by extraEnv, and writes to dir_/<name>.log; for
// example "xvfb" logs to dir_/xvfb.log. Only a successful start adds it to children_.
base::Result<pid_t> DesktopSession::Spawn(const std::string& name,
                                          const std::vector<std::string>& argv,
                                          const std::vector<std::string>& extraEnv, int keepFd) {
  SpawnRequest r;
  gchar* path = g_find_program_in_path(argv[0].c_str());
  if (!path) return base::Errorf("starting %s: not found on the search path", argv[0]);
  r.path = path;
  g_free(path);
  r.argv = argv;
  for (char** e = environ; *e; e++) r.env.emplace_back(*e);
  for (const auto& kv : extraEnv) r.env.push_back(kv);
  r.log = dir_ + "/" + name + ".log";
  r.keepFd = keepFd;
  Spawner::Get().Run(r);
  if (r.pid < 0) return base::Errorf("starting %s: %v", argv[0], base::Error::FromErrno(r.err));
  children_.push_back({name, r.pid});
  return r.pid;
}

// Checks without blocking whether the child has exited. If it has, the child is reaped and removed
// from children_, and the error carries its log and the raw wait status (exit code 1 shows as
// 256).
base::Error DesktopSession::Alive(const Child& c) {
  int st;
  if (waitpid(c.pid, &st, WNOHANG) == c.pid) {
    std::ifstream f(dir_ + "/" + c.name + ".log");
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [&](const Child& x) { return x.pid == c.pid; }),
                    children_.end());
    return base::Errorf("%s exited early (status %d); its log: %s", c.name, st, log);
  }
  return base::Error();
}

// startTime_ measures the whole start, including any failure.
base::Error DesktopSession::Start() {
  auto t0 = Clock::now();
  base::Error err = opts_.host == Host::kGnomeWayland ? StartGnome()
                    : opts_.host == Host::kSway       ? StartSway()
                                                      : StartX11();
  startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  return err;
}

base::Error DesktopSession::StartX11() {
  if (base::Error err = NeedPrograms({"Xvfb", "dbus-daemon", "import"})) return err;
  char tmpl[] = "/tmp/lm-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Error::FromErrno(errno, "mkdtemp");
  dir_ = tmpl;
  std::string runtime = dir_ + "/run";
  if (base::Error err = MkdirAll(runtime, 0700)) return err;
  // Set in this process, so every child spawned later and every Exec command inherits it.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  // Nothing of another desktop (a Wayland session this process ran before,
  // or the user's own) leaks in.
  for (const char* v : {"WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) {
    unsetenv(v);
  }
  unsetenv("GTK_THEME");  // the default (light) theme, as the tests expect

  // The display comes first, so that DISPLAY is set before the bus starts, and the bus comes
  // before the tray and notification daemon, whose readiness is a name on that bus.
  if (base::Error err = StartDisplay()) return err;
  if (base::Error err = StartBus()) return err;
  if (opts_.tray == Tray::kStatusNotifier) {
    if (base::Error err = StartStatusNotifierHost()) return err;
  } else if (opts_.tray == Tray::kXEmbed) {
    if (base::Error err = StartXEmbedTray()) return err;
  }
  if (opts_.notifications) {
    if (base::Error err = StartNotifications()) return err;
  }
  if (opts_.windowManager) {
    if (base::Error err = StartWindowManager()) return err;
  }
  return base::Error();
}

base::Error DesktopSession::StartDisplay() {
  // Xvfb picks a free display number itself and writes it to the descriptor.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  // The pipe's write end goes to Xvfb as keepFd, and -displayfd tells Xvfb to write the display
  // number into it.
  auto pid = Spawn("xvfb",
                   {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                    base::Sprintf("%dx%dx24", opts_.width, opts_.height), "-nolisten", "tcp"},
                   {}, fds[1]);
  // Once the parent's copy is closed, the read returns 0 when Xvfb dies, so the loop does not wait
  // for the full 15 s.
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return pid.error();
  }
  std::string number;
  auto deadline = Clock::now() + 15s;
  // Reads until a newline arrives or 15 s pass, polling 200 ms at a time.
  while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    // Xvfb was the last child spawned, so if it has died its log becomes the error.
    if (base::Error err = Alive(children_.back())) return err;
    return base::Error("Xvfb did not report a display number");
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  return base::Error();
}

// The panel configuration is written first, so services that the bus starts on demand find it
// under XDG_CONFIG_HOME.
base::Error DesktopSession::StartBus(const std::vector<std::string>& env) {
  std::string config = dir_ + "/config";
  std::string panelDir = config + "/xfce4/xfconf/xfce-perchannel-xml";
  if (base::Error err = MkdirAll(panelDir, 0700)) return err;
  if (base::Error err = WriteFile(panelDir + "/xfce4-panel.xml", kPanelConfig)) return err;

  std::string socket = dir_ + "/bus";
  bus_ = "unix:path=" + socket;
  // Services the bus starts on demand (the panel's settings store) read their
  // configuration from the session's directory.
  std::vector<std::string> busEnv = {"XDG_CONFIG_HOME=" + config};
  // Empty when no X display was started.
  if (!display_.empty()) busEnv.push_back("DISPLAY=" + display_);
  busEnv.insert(busEnv.end(), env.begin(), env.end());
  auto pid = Spawn("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--address=" + bus_},
                   busEnv);
  if (!pid.ok()) return pid.error();
  auto deadline = Clock::now() + 10s;
  struct stat st;
  // The socket file appearing means that the daemon is listening. Each 20 ms round also checks
  // that the daemon is still alive.
  while (stat(socket.c_str(), &st) != 0) {
    if (base::Error err = Alive(children_.back())) return err;
    if (Clock::now() > deadline) return base::Error("the session bus did not start");
    std::this_thread::sleep_for(20ms);
  }
  // Exported only once the bus is ready, so children started later connect to this bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  return base::Error();
}

// The panel counts as ready once a host owns the StatusNotifierWatcher name.
base::Error DesktopSession::StartStatusNotifierHost() {
  if (base::Error err = NeedPrograms({"xfce4-panel"})) return err;
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_ + "/config"};
  if (!opts_.panelTheme.empty()) env.push_back("GTK_THEME=" + opts_.panelTheme);
  auto pid = Spawn("xfce4-panel", {"xfce4-panel", "--disable-wm-check"}, env);
  if (!pid.ok()) return pid.error();
  return WaitForBusName("org.kde.StatusNotifierWatcher");
}

base::Error DesktopSession::StartXEmbedTray() {
  if (base::Error err = NeedPrograms({"trayer", "xdotool"})) return err;
  // trayer now and then quits at once (status 1, no message) when several
  // sessions start side by side; a second start works.
  std::string failures;
  // Up to three tries. A new try follows only when the previous trayer exited early; a timeout
  // ends the loop at once.
  for (int attempt = 1; attempt <= 3; attempt++) {
    auto pid = Spawn(
        "trayer",
        {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
         "32", "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"},
        {});
    if (!pid.ok()) return pid.error();
    // trayer is ready once its panel window is mapped.
    auto deadline = Clock::now() + 10s;
    // Kept as the error when the deadline passes and trayer is still running.
    base::Error err = base::Error("trayer did not come up");
    while (Clock::now() < deadline) {
      if (base::Error dead = Alive(children_.back())) {
        err = dead;
        break;
      }
      auto sel = Exec({"xdotool", "search", "--onlyvisible", "--class", "^trayer$"}, {}, 5s);
      // Any visible window of class exactly "trayer" counts as ready.
      if (sel.ok() && sel->status == 0 && !sel->out.empty()) return base::Error();
      std::this_thread::sleep_for(100ms);
    }
    failures += base::Sprintf("attempt %d: %v; ", attempt, err);
    // Only Alive's early-exit error contains this text.
    if (err.Text().find("exited early") == std::string::npos) break;
  }
  return base::Errorf("trayer did not start: %s", failures);
}

base::Error DesktopSession::StartNotifications() {
  if (base::Error err = NeedPrograms({"dunst", "dunstctl"})) return err;
  auto pid = Spawn("dunst", {"dunst"}, {});
  if (!pid.ok()) return pid.error();
  return WaitForBusName("org.freedesktop.Notifications");
}

// openbox counts as ready once wmctrl -m names it as the running window manager.
base::Error DesktopSession::StartWindowManager() {
  if (base::Error err = NeedPrograms({"openbox", "wmctrl", "xprop", "xdotool"})) return err;
  auto pid = Spawn("openbox", {"openbox", "--sm-disable"}, {});
  if (!pid.ok()) return pid.error();
  // Ready once it has announced itself on the root window.
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    if (base::Error err = Alive(children_.back())) return err;
    auto r = Exec({"wmctrl", "-m"}, {}, 5s);
    if (r.ok() && r->status == 0 && r->out.find("Openbox") != std::string::npos) {
      return base::Error();
    }
    std::this_thread::sleep_for(50ms);
  }
  return base::Error("openbox did not start within 15 s");
}

// Parses the lines of wmctrl -lp. A line "0x01400003  0 1234 host My title" gives id "0x01400003",
// pid 1234 and title "My title"; lines with fewer than four fields are skipped.
base::Result<std::vector<ManagedWindow>> ManagedWindows() {
  auto r = Exec({"wmctrl", "-lp"});
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("wmctrl -lp: %s", r->err);
  std::vector<ManagedWindow> out;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    // <id> <desktop> <pid> <host> <title...>
    std::istringstream f(line);
    ManagedWindow w;
    std::string desktop, host;
    if (!(f >> w.id >> desktop >> w.pid >> host)) continue;
    std::getline(f, w.title);
    if (!w.title.empty() && w.title[0] == ' ') w.title.erase(0, 1);
    out.push_back(std::move(w));
  }
  return out;
}

// Trailing newlines are stripped from xdotool's output.
base::Result<std::string> ActiveWindowTitle() {
  auto r = Exec({"xdotool", "getactivewindow", "getwindowname"});
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("no active window: %s", r->err);
  std::string t = r->out;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Opens its own connection to the session bus and asks NameHasOwner every 100 ms; a failed call
// counts as not owned. The first child found dead ends the wait with that child's log.
base::Error DesktopSession::WaitForBusName(const std::string& name,
                                           std::chrono::milliseconds timeout) {
  GError* gerr = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (!conn) {
    base::Error err = base::Errorf("connecting to the session bus: %s", gerr->message);
    g_error_free(gerr);
    return err;
  }
  auto deadline = Clock::now() + timeout;
  base::Error result = base::Errorf("nobody took the bus name %s within %v", name, timeout);
  while (Clock::now() < deadline) {
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    if (owned) {
      result = base::Error();
      break;
    }
    // The loop walks a copy, because Alive erases dead children from children_.
    for (const Child& c : std::vector<Child>(children_)) {
      if (base::Error err = Alive(c)) {
        result = err;
        // Setting the deadline to now ends the loop after this round; if several children died,
        // the error of the last one checked is kept.
        deadline = Clock::now();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return result;
}

// GNOME uses its own capture method, Sway uses grim, and X11 captures the root window of this
// display with import.
base::Error DesktopSession::Screenshot(const std::string& path) {
  if (opts_.host == Host::kGnomeWayland) return GnomeScreenshot(path);
  std::vector<std::string> argv = {"import", "-display", display_, "-window", "root", path};
  if (opts_.host == Host::kSway) argv = {"grim", path};
  auto r = Exec(argv);
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("%s failed (%d): %s", argv[0], r->status, r->err);
  return base::Error();
}

// ---- the same questions on every desktop ----

base::Result<std::vector<DesktopWindow>> DesktopSession::Windows() {
  if (opts_.host == Host::kGnomeWayland) return GnomeWindows();
  if (opts_.host == Host::kSway) return SwayWindows();
  auto managed = ManagedWindows();
  if (!managed.ok()) return managed.error();
  auto active = Exec({"xdotool", "getactivewindow"});
  // xdotool prints the id in decimal, while wmctrl prints it in hex: 0x01400003 compares as
  // 20971523. When xdotool fails, -1 matches no window.
  long activeId = active.ok() && active->status == 0 ? std::atol(active->out.c_str()) : -1;
  std::vector<DesktopWindow> out;
  for (const ManagedWindow& m : *managed) {
    DesktopWindow w;
    w.pid = m.pid;
    w.title = m.title;
    w.focused = std::stol(m.id, nullptr, 16) == activeId;
    // WM_CLASS(STRING) = "instance", "class"
    auto cls = Exec({"xprop", "-id", m.id, "WM_CLASS"});
    if (cls.ok() && cls->status == 0) {
      // Takes the text between the last two quotes, the class: from "xmessage", "Xmessage" it
      // gives Xmessage.
      size_t q = cls->out.rfind('"'), p = q == std::string::npos ? q : cls->out.rfind('"', q - 1);
      if (p != std::string::npos) w.appId = cls->out.substr(p + 1, q - p - 1);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// On GNOME every window whose title equals the given title is deleted through shell JavaScript,
// with the title quoted by JSString. Sway matches the title as a whole regular expression, and X11
// asks wmctrl -c.
base::Error DesktopSession::CloseWindow(const std::string& title) {
  if (opts_.host == Host::kGnomeWayland) {
    auto r = ShellEval("global.get_window_actors().map(a => a.meta_window)"
                       ".filter(w => w.get_title() === " + internal::JSString(title) +
                       ").forEach(w => w.delete(global.get_current_time()))");
    return r.ok() ? base::Error() : r.error();
  }
  std::vector<std::string> argv = {"wmctrl", "-c", title};
  if (opts_.host == Host::kSway) {
    // A criterion with the title as a whole-match regular expression.
    std::string re = "^";
    for (char c : title) {
      // Escapes regex and quote characters, so "Run exit node?" becomes the pattern ^Run exit
      // node\?$.
      if (std::strchr("\\^$.|?*+()[]{}\"", c)) re += '\\';
      re += c;
    }
    argv = {"swaymsg", "[title=\"" + re + "$\"]", "kill"};
  }
  auto r = Exec(argv);
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("%s %q: %s%s", argv[0], title, r->out, r->err);
  return base::Error();
}

namespace {

// An empty clipboard comes back as an empty string rather than an error; any other failure returns
// the command's standard error.
base::Result<std::string> Paste(const std::vector<std::string>& argv) {
  auto r = Exec(argv, {}, 10s);
  if (!r.ok()) return r.error();
  // Both say so, and end with 1, when nothing is on the clipboard.
  if (r->status != 0 && (r->err.find("No selection") != std::string::npos ||
                         r->err.find("not available") != std::string::npos)) {
    return std::string();
  }
  if (r->status != 0) return base::Errorf("%s: %s", argv[0], r->err);
  return r->out;
}

}  // namespace

base::Result<std::string> DesktopSession::ReadClipboard() {
  if (wayland()) return Paste({"wl-paste", "--no-newline"});
  return ReadX11Clipboard();
}

base::Result<std::string> DesktopSession::ReadX11Clipboard() {
  return Paste({"xclip", "-o", "-selection", "clipboard"});
}

// Every notification is closed first so that it moves into dunst's history. Fields missing from an
// entry give empty strings, and the list is returned oldest first.
base::Result<std::vector<ShownNotification>> DesktopSession::Notifications() {
  if (opts_.host == Host::kGnomeWayland) return GnomeNotifications();
  // dunst's history holds the notifications it no longer shows.
  auto closed = Exec({"dunstctl", "close-all"});
  if (!closed.ok()) return closed.error();
  auto h = Exec({"dunstctl", "history"});
  if (!h.ok()) return h.error();
  if (h->status != 0) return base::Errorf("dunstctl history: %s", h->err);
  // {"type": "aa{sv}", "data": [[{"summary": {"data": ...}, "body": {"data": ...}}, ...]]}
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(h->out).get(doc)) return base::Errorf("dunstctl history: %q", h->out);
  std::vector<ShownNotification> out;
  simdjson::dom::array groups;
  // A history without a data array gives an empty list, not an error.
  if (doc["data"].get(groups)) return out;
  for (simdjson::dom::element group : groups) {
    simdjson::dom::array list;
    if (group.get(list)) continue;
    for (simdjson::dom::element n : list) {
      std::string_view title, body;
      std::ignore = n["summary"]["data"].get(title);
      std::ignore = n["body"]["data"].get(body);
      out.push_back({std::string(title), std::string(body)});
    }
  }
  // The history lists the newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// Starts a window of another client with the given title (gjs on Wayland, xmessage on X11) and
// waits up to 20 s until a window with exactly that title has the focus.
base::Result<pid_t> DesktopSession::OpenOtherWindow(const std::string& title) {
  base::Result<pid_t> pid = base::Error("no window");
  if (wayland()) {
    // A native Wayland window of another client.
    std::string script = dir_ + "/other-window.js";
    // A key typed into it makes it ask the compositor for an activation token
    // (as a launcher does for the program it starts) and print it.
    if (base::Error err = WriteFile(script, R"(imports.gi.versions.Gtk = '3.0';
const { Gio, Gtk } = imports.gi;
Gtk.init(null);
const w = new Gtk.Window({ title: ARGV[0] });
w.add(new Gtk.Entry());
w.set_default_size(300, 120);
w.connect('key-press-event', () => {
  const info = Gio.AppInfo.create_from_commandline('true', 'launcher', Gio.AppInfoCreateFlags.NONE);
  print('token: ' + w.get_display().get_app_launch_context().get_startup_notify_id(info, []));
  return false;
});
w.show_all();
w.present();
Gtk.main();
)")) {
      return err;
    }
    // The title reaches the script as ARGV[0] and becomes the window title.
    pid = Spawn("other-window", {"gjs", script, title}, {});
  } else {
    pid = Spawn("other-window", {"xmessage", "-title", title, title}, {});
  }
  if (!pid.ok()) return pid;
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    auto ws = Windows();
    if (ws.ok()) {
      for (const DesktopWindow& w : *ws) {
        if (w.title == title && w.focused) return pid;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return base::Errorf("the window %q did not take the focus", title);
}

base::Result<std::string> DesktopSession::LaunchToken() {
  if (opts_.host != Host::kGnomeWayland) {
    return base::Error("activation tokens come from the GNOME session's other window only");
  }
  const std::string log = dir_ + "/other-window.log";
  auto seen = [&] {
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text;
  };
  // The log length before the key press, so that only a token printed after it counts.
  size_t before = seen().size();
  // A tap of "a" (evdev 30) into the focused window.
  for (gboolean down : {1, 0}) {
    auto r = ShellCall("org.gnome.Mutter.RemoteDesktop", remoteSession_,
                       "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                       g_variant_new("(ub)", 30u, down), nullptr);
    if (!r.ok()) return r.error();
    g_variant_unref(*r);
  }
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::string text = seen();
    size_t at = text.find("token: ", before);
    size_t end = at == std::string::npos ? at : text.find('\n', at);
    // The 7 skipped characters are the length of the "token: " prefix.
    if (end != std::string::npos) return text.substr(at + 7, end - at - 7);
    std::this_thread::sleep_for(50ms);
  }
  return base::Error("the other window printed no activation token");
}

namespace {

// The pixels of a rectangle of a PNG screenshot whose distance from `color`
// (the largest difference in a channel) is over `tolerance` (like: at most).
base::Result<Pixels> PixelsBy(const std::string& png, int x, int y, int w, int h,
                              const std::string& color, int tolerance, bool like) {
  GError* gerr = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), &gerr);
  if (!pix) {
    base::Error err = base::Errorf("reading %s: %s", png, gerr->message);
    g_error_free(gerr);
    return err;
  }
  // The colour is "#rrggbb": "#336699" gives cr 51, cg 102 and cb 153.
  unsigned c = std::stoul(color.substr(1), nullptr, 16);
  int cr = (c >> 16) & 0xff, cg = (c >> 8) & 0xff, cb = c & 0xff;
  int pw = gdk_pixbuf_get_width(pix), ph = gdk_pixbuf_get_height(pix);
  int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  Pixels found;
  // left and top start just past the rectangle, so the first matching pixel lowers them; count
  // stays 0 when nothing matches.
  found.left = x + w;
  found.top = y + h;
  // The rectangle is clipped to the image, so the parts outside it are never read.
  for (int yy = std::max(0, y); yy < std::min(ph, y + h); yy++) {
    for (int xx = std::max(0, x); xx < std::min(pw, x + w); xx++) {
      // stride is the number of bytes in a row and n the number of channels per pixel; only the
      // first three channels are compared.
      const guchar* p = px + yy * stride + xx * n;
      // A pixel is far when any channel differs by more than tolerance: with tolerance 10,
      // (60,102,153) against (51,102,153) differs by 9 and is near.
      bool far = std::abs(p[0] - cr) > tolerance || std::abs(p[1] - cg) > tolerance ||
                 std::abs(p[2] - cb) > tolerance;
      // like counts the near pixels and unlike counts the far ones; the bounds cover only the
      // counted pixels.
      if (far != like) {
        found.count++;
        found.left = std::min(found.left, xx);
        found.right = std::max(found.right, xx);
        found.top = std::min(found.top, yy);
        found.bottom = std::max(found.bottom, yy);
      }
    }
  }
  g_object_unref(pix);
  return found;
}

}  // namespace

// Counts pixels that differ from the background by more than tolerance in some channel.
base::Result<Pixels> PixelsUnlike(const std::string& png, int x, int y, int w, int h,
                                  const std::string& background, int tolerance) {
  return PixelsBy(png, x, y, w, h, background, tolerance, false);
}

// Counts pixels within tolerance of the colour in every channel.
base::Result<Pixels> PixelsLike(const std::string& png, int x, int y, int w, int h,
                                const std::string& color, int tolerance) {
  return PixelsBy(png, x, y, w, h, color, tolerance, true);
}

}  // namespace lm::desktop_session
