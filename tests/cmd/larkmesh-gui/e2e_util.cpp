/*
 * Helpers for end-to-end tests that start the real programs as child processes, wait on them by
 * polling, read their figures from /proc and drive the tray menu both over D-Bus and on screen.
 * Child::Start is the base: it builds the environment and argv, forks, and sends the child's
 * output to two log files that later readers parse. DevdProcess and LogdProcess read those logs
 * for a ready line and an address, and GuiProcess gives the program its own home and log server.
 * Eventually is the shared polling loop behind nearly every wait. ScreenMenu must be opened before
 * OpenSubMenu, which places the sub-menu by the box Open found.
 */
#include "cmd/larkmesh-gui/e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "assets/assets.h"
#include "base/json_read.h"

// The parent's environment, copied by Child::Start before applying its overrides.
extern char** environ;

namespace lm::cmd::larkmesh_gui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;
using Clock = std::chrono::steady_clock;

// The predicate runs at least once, even with a zero limit, and it runs before the deadline test,
// so a condition met on the last poll still counts.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string ReadFile(const std::string& path) {
  auto r = testutil::ReadWhole(path);
  return r.ok() ? std::move(*r) : std::string();
}

std::string Tail(const std::string& text, size_t lines) {
  if (text.empty()) return text;
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0 && pos != std::string::npos; n++) {
    pos = text.rfind('\n', pos - 1);
  }
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// ---- Child ----

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& logBase,
                                                  std::vector<std::string> argv,
                                                  const std::vector<std::string>& env) {
  auto c = std::unique_ptr<Child>(new Child);
  c->outPath_ = logBase + ".out";
  c->errPath_ = logBase + ".err";
  // The name keeps its '=', so "PATH=" never matches "PATHEXT=".
  auto name = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
  std::vector<std::string> envv;
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    // An inherited variable is dropped when any override has its name. The overrides are then
    // appended, so the override is the only entry of that name.
    for (const auto& r : env) replaced = replaced || name(*e) == name(r);
    if (!replaced) envv.emplace_back(*e);
  }
  envv.insert(envv.end(), env.begin(), env.end());
  // The pointers point into v's strings, so v must stay alive and unchanged until execve. The
  // array ends in nullptr, as execve requires.
  auto cstrings = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  // A bare program name is looked up in PATH here: after the fork only
  // execve is safe, and it takes a path.
  std::string program = argv.empty() ? std::string() : argv[0];
  if (!program.empty() && program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    // Example with PATH "/usr/bin:/bin": at 0 tries "/usr/bin/prog", at 9 tries "/bin/prog", then
    // at 14 the loop ends. When no directory has an executable, program stays the bare name,
    // execve fails and the child exits 127.
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = std::min(dirs.find(':', at), dirs.size());
      std::string candidate = std::string(dirs.substr(at, end - at)) + "/" + argv[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      at = end + 1;
    }
  }
  auto cargv = cstrings(argv);
  auto cenv = cstrings(envv);
  // O_CLOEXEC closes these at exec. The dup2 copies onto 0, 1 and 2 do not carry that flag, so
  // only the standard streams survive.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(c->outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(c->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // On any failure, whichever of the three did open is closed, and the first error is reported.
  if (in < 0 || out < 0 || err < 0) {
    base::Error e = base::Error::FromErrno(errno, "open", logBase);
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
    return e;
  }
  // Taken before the fork so that the child can compare it with getppid after prctl.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever arrive, so the child
    // quits.
    if (getppid() != parent) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  // Saved now because the close calls below may overwrite errno.
  int forkErr = errno;
  close(in);
  close(out);
  close(err);
  if (pid < 0) return base::Error::FromErrno(forkErr, "fork");
  c->pid_ = pid;
  return c;
}

// The process gets SIGTERM and up to 5 s, then SIGKILL and 5 s more. Wait reaps it through
// Running's waitpid.
Child::~Child() {
  if (!Running()) return;
  Signal(SIGTERM);
  if (!Wait(5s)) {
    Signal(SIGKILL);
    (void)Wait(5s);
  }
}

void Child::Signal(int sig) {
  if (Running()) kill(pid_, sig);
}

// A child can be reaped only once, so its status is kept in status_ and later calls answer from
// it. A signal death is stored as -1. A waitpid that returns 0 or fails leaves the process counted
// as running.
bool Child::Running() {
  if (status_) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return !status_;
}

// Returns nullopt when the process still runs once the limit passes.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  (void)Eventually([&] { return !Running(); }, limit);
  return status_;
}

// ---- Scratch ----

Scratch::Scratch() {
  // mkdtemp replaces the X's in place. On failure, dir stays empty.
  char tmpl[] = "/tmp/lm-e2e-XXXXXX";
  if (mkdtemp(tmpl)) dir = tmpl;
  std::error_code ec;
  // HOME and XDG_CONFIG_HOME are later pointed at these directories by GuiProcess::Start.
  fs::create_directories(dir + "/home/.config", ec);
}

Scratch::~Scratch() {
  std::error_code ec;
  // Removes the tree only when mkdtemp succeeded.
  if (!dir.empty()) fs::remove_all(dir, ec);
}

// ---- devd ----

namespace {

// The body of a plain HTTP/1.0 GET on 127.0.0.1:port that answers 200.
base::Result<std::string> HTTPGet(int port, const std::string& path) {
  // One connection per request. Under HTTP/1.0 the server closes the connection after answering,
  // which ends the read loop.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return base::Error::FromErrno(e, "connect");
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  // Reads until EOF or a read error; the whole response, headers included, ends up in resp.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t body = resp.find("\r\n\r\n");
  // Only a status line starting "HTTP/1.1 200 " with a blank line after the headers passes.
  // Otherwise the whole response goes into the error.
  if (!resp.starts_with("HTTP/1.1 200 ") || body == std::string::npos) {
    return base::Errorf("GET %s: %q", path, resp);
  }
  return resp.substr(body + 4);
}

}  // namespace

base::Result<std::unique_ptr<DevdProcess>> DevdProcess::Start(
    const std::string& program, const std::string& logBase, const std::string& socket,
    const std::string& scenario, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {program, "--socket", socket};
  if (!scenario.empty()) argv.insert(argv.end(), {"--scenario", scenario});
  argv.insert(argv.end(), flags.begin(), flags.end());
  // No overrides, so devd inherits this process's environment.
  auto proc = Child::Start(logBase, argv, {});
  if (!proc.ok()) return proc.error();
  auto d = std::unique_ptr<DevdProcess>(new DevdProcess);
  d->proc_ = std::move(*proc);
  Child& c = *d->proc_;
  // Stops at "ready" or at devd's exit. Both cases are checked again below, since the wait may
  // also just time out.
  bool ready =
      Eventually([&] { return c.Out().find("ready\n") != std::string::npos || !c.Running(); }, 30s);
  std::string out = c.Out();
  constexpr std::string_view kPage = "log-in page: http://127.0.0.1:";
  size_t at = out.find(kPage);
  if (!ready || at == std::string::npos || out.find("ready\n") == std::string::npos) {
    return base::Errorf("larkmesh-devd did not start; its output: %s\nits log: %s", out,
                        Tail(c.Err()));
  }
  // atoi stops at the first non-digit after the colon. From "...127.0.0.1:8080/x" it reads 8080.
  d->port_ = std::atoi(out.c_str() + at + kPage.size());
  return d;
}

base::Result<LogdProcess> LogdProcess::Start(const std::string& program, const std::string& dir,
                                             const std::vector<std::string>& flags) {
  LogdProcess l;
  l.caPath = dir + "/logd-ca.pem";
  std::vector<std::string> argv = {program, "--ca-out", l.caPath};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto c = Child::Start(dir + "/logd", argv, {});
  if (!c.ok()) return c.error();
  l.proc = std::move(*c);
  Child& p = *l.proc;
  // The wait's result is ignored. Readiness and the "listening:" line are both checked on the
  // output afterwards.
  Eventually([&] { return p.Out().find("ready\n") != std::string::npos || !p.Running(); }, 60s);
  std::string out = p.Out();
  constexpr std::string_view kTag = "listening: ";
  // end is npos when the tag is missing, so a single test covers a missing tag and an unfinished
  // line.
  size_t at = out.find(kTag), end = at == std::string::npos ? at : out.find('\n', at);
  if (out.find("ready\n") == std::string::npos || end == std::string::npos) {
    return base::Errorf("larkmesh-logd did not start: %s %s", out, Tail(p.Err()));
  }
  l.url = out.substr(at + kTag.size(), end - at - kTag.size());
  while (!l.url.empty() && l.url.back() == '/') l.url.pop_back();
  return l;
}

// GETs /state on devd's web port and decodes the JSON into DevdState by its JsonFields.
base::Result<DevdState> DevdProcess::State() const {
  auto body = HTTPGet(port_, "/state");
  if (!body.ok()) return body.error();
  DevdState st;
  if (base::Error err = base::Unmarshal(*body, st)) return err;
  return st;
}

// ---- /proc ----

namespace {

// The number after "<key>:" in a /proc status text; 0 when absent.
uint64_t StatusField(const std::string& status, std::string_view key) {
  // Scans line by line. The key must be followed directly by ':', so "VmRSS" does not match a
  // longer key that merely begins with it. strtoull skips the tab and spaces and stops at " kB":
  // "VmRSS:\t 1234 kB" gives 1234. The first matching line wins.
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ':') {
      return std::strtoull(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10);
    }
    at = end + 1;
  }
  return 0;
}

}  // namespace

// Both status and smaps_rollup must be readable, or the process is reported gone.
base::Result<ProcessFigures> ReadProcessFigures(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  auto gone = [&](const base::Error& why) {
    return base::Errorf("process %d is gone: %v", pid, why);
  };
  auto status = testutil::ReadWhole(dir + "/status");
  if (!status.ok()) return gone(status.error());
  auto smaps = testutil::ReadWhole(dir + "/smaps_rollup");
  if (!smaps.ok()) return gone(smaps.error());
  ProcessFigures f;
  f.rssKiB = StatusField(*status, "VmRSS");
  f.anonKiB = StatusField(*smaps, "Anonymous");
  std::error_code ec;
  // The error_code form never throws. An error ends the loop and is reported after it.
  for (auto it = fs::directory_iterator(dir + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto ts = testutil::ReadWhole(it->path().string() + "/status");
    if (!ts.ok()) continue;  // the thread ended in between
    f.threads++;
    uint64_t n = StatusField(*ts, "voluntary_ctxt_switches") +
                 StatusField(*ts, "nonvoluntary_ctxt_switches");
    f.switches += n;
    // The task entry's name is the thread id.
    f.perThread[std::atoi(it->path().filename().c_str())] = n;
  }
  if (ec) return gone(base::Errorf("%s/task: %s", dir, ec.message()));
  return f;
}

// Adds, for each thread in after, its growth since before. A thread missing from before, or one
// whose earlier count is larger (the id now belongs to a new thread), counts in full. Example:
// before {10:5}, after {10:8, 11:3} gives 3+3=6.
uint64_t SwitchesBetween(const ProcessFigures& before, const ProcessFigures& after) {
  uint64_t n = 0;
  for (const auto& [tid, count] : after.perThread) {
    auto it = before.perThread.find(tid);
    n += it == before.perThread.end() || it->second > count ? count : count - it->second;
  }
  return n;
}

// ---- the program ----

base::Result<std::unique_ptr<GuiProcess>> GuiProcess::Start(const std::string& program,
                                                            const std::string& dir,
                                                            const std::string& socket,
                                                            std::vector<std::string> args,
                                                            const std::string& logName,
                                                            const std::vector<std::string>& env) {
  auto g = std::unique_ptr<GuiProcess>(new GuiProcess);
  // Made first so that its URL can go into LM_LOG_TARGET.
  g->logs_ = std::make_unique<testutil::LogSink>();
  g->env_ = {"HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/home/.config",
             "LM_DAEMON_SOCKET=" + socket, "LM_LOG_TARGET=" + g->logs_->URL()};
  // Each override removes every default with the same "NAME=" prefix before it is appended.
  for (const std::string& e : env) {
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(g->env_, [&](const std::string& d) { return d.starts_with(name); });
    g->env_.push_back(e);
  }
  // The program becomes argv[0], and Child::Start resolves it through PATH.
  args.insert(args.begin(), program);
  auto proc = Child::Start(dir + "/" + logName, args, g->env_);
  if (!proc.ok()) return proc.error();
  g->proc_ = std::move(*proc);
  return g;
}

// Each poll lists the watcher's items and keeps one whose D-Bus service is owned by this program's
// pid; with several, the last listed wins. The wait also stops as soon as the program exits.
base::Result<StatusItem> GuiProcess::WaitForItem(std::chrono::milliseconds limit) {
  std::optional<StatusItem> found;
  Eventually(
      [&] {
        auto items = RegisteredStatusItems();
        if (!items.ok()) return false;
        for (const StatusItem& it : *items) {
          auto pid = BusNameOwnerPID(it.service);
          if (pid.ok() && *pid == proc_->pid()) found = it;
        }
        return found.has_value() || !proc_->Running();
      },
      limit);
  if (!found) {
    return base::Errorf("larkmesh-gui's status item never registered; its log: %s",
                        Tail(proc_->Err()));
  }
  return *found;
}

// ---- the menu over D-Bus ----

size_t ShownCount(const MenuNode& m, const std::string& label) {
  // Only the direct children of the matching entry count, and only those marked visible.
  const MenuNode* sub = m.Find(label);
  if (!sub) return 0;
  size_t n = 0;
  for (const MenuNode& c : sub->children) n += c.visible ? 1 : 0;
  return n;
}

base::Error Click(const StatusItem& item, const MenuNode& menu, const std::string& label) {
  // Clicks by the id of the entry that Find returns for the label.
  const MenuNode* n = menu.Find(label);
  if (!n) return base::Errorf("no entry %q in the menu", label);
  return desktop_session::ClickMenuEntry(item, n->id);
}

base::Error ClickOpenGUI(const StatusItem& item, const MenuNode& menu, const std::string& label,
                         const Child& gui, const std::function<bool()>& done,
                         std::chrono::milliseconds patience) {
  // Counts every occurrence in the whole error log, overlapping ones included. The counts before
  // each click serve as baselines, so only new lines matter.
  auto count = [&](std::string_view text) {
    std::string err = gui.Err();
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
  };
  const auto deadline = Clock::now() + patience;
  int clicks = 0;
  while (Clock::now() < deadline) {
    const size_t throttled = count("openGUI throttle limited");
    const size_t unheard = count("send gui control event error: not watcher");
    if (base::Error err = Click(item, menu, label)) return err;
    const auto clicked = Clock::now();
    clicks++;
    // Until it is done, or the program says it did nothing, or 5 s pass
    // without a word (its log's rate limit may hold a line back).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clicked);
    Eventually(
        [&] {
          return done() || count("openGUI throttle limited") > throttled ||
                 count("send gui control event error: not watcher") > unheard;
        },
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(5000)));
    // Checked again because the wait may have ended on a log line, or timed out.
    if (done()) {
      if (clicks > 1) {
        std::printf("\"%s\" clicked %d times: the program limited or did not hear the others\n",
                    label.c_str(), clicks);
      }
      return {};
    }
    // The next click beyond the throttle's 500 ms, so that it cannot be limited.
    std::this_thread::sleep_until(clicked + 600ms);
  }
  return base::Errorf("%d clicks on %q: none did it; larkmesh-gui's log: %s", clicks, label,
                      Tail(gui.Err()));
}

std::vector<std::string> Shown(const MenuNode& m) {
  std::vector<std::string> out;
  for (const MenuNode& c : m.children) {
    if (c.visible) out.push_back(c.type == "separator" ? "---" : c.label);
  }
  return out;
}

bool IsShown(const MenuNode& m, const std::string& label) {
  const MenuNode* n = m.Find(label);
  return n && n->visible;
}

// True only for a checkmark or radio toggle whose state is 1. A null node gives false.
bool Checked(const MenuNode* n) {
  return n && (n->toggleType == "checkmark" || n->toggleType == "radio") && n->toggleState == 1;
}

namespace {

// Empty unless the pixbuf has four channels. Rows are stepped by rowstride, which can exceed
// width*4: pixel (2,1) at stride 40 reads byte 40+8+3=51.
std::vector<uint8_t> Alpha(GdkPixbuf* p) {
  std::vector<uint8_t> a;
  if (gdk_pixbuf_get_n_channels(p) != 4) return a;
  const guchar* px = gdk_pixbuf_get_pixels(p);
  int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < gdk_pixbuf_get_height(p); y++) {
    for (int x = 0; x < gdk_pixbuf_get_width(p); x++) a.push_back(px[y * stride + x * 4 + 3]);
  }
  return a;
}

}  // namespace

std::string StatusImage(const StatusItem& item) {
  auto dir = StatusItemProperty(item, "IconThemePath");
  auto name = StatusItemProperty(item, "IconName");
  if (!dir.ok() || !name.ok()) return "unknown (no icon properties)";
  constexpr const char* kStatusImages[] = {"IconOffline", "IconOffline1", "IconOffline2",
                                           "IconOnline",  "IconForward",  "IconOfflineWarn"};
  // A symbolic icon, "<its name without -symbolic>-<colour>-symbolic".
  if (name->ends_with("-symbolic")) {
    std::string path = *dir + "/" + *name + ".svg";
    if (access(path.c_str(), R_OK) != 0) return "unknown (unreadable " + path + ")";
    for (const char* candidate : kStatusImages) {
      std::string_view symbolic = assets::SymbolicOf(assets::ByName(candidate)).name;
      std::string base(symbolic.substr(0, symbolic.size() - std::string_view("symbolic").size()));
      if (name->starts_with(base) && name->find('-', base.size()) + 1 == name->size() - 8) {
        return candidate;
      }
    }
    return "unknown (" + path + ")";
  }
  std::string path = *dir + "/" + *name + ".png";
  // The error argument is null, so a failure only shows as a null pixbuf.
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!shown) return "unknown (unreadable " + path + ")";
  std::vector<uint8_t> want = Alpha(shown);
  // The alpha bytes are already copied out into want, so the pixbuf can go.
  g_object_unref(shown);
  for (const char* candidate : kStatusImages) {
    assets::Image png = assets::ByName(candidate);
    // Each candidate is decoded from its embedded PNG bytes. The loader owns the resulting pixbuf,
    // so only the loader is unreffed.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    bool same = p && Alpha(p) == want;
    g_object_unref(loader);
    if (same) return candidate;
  }
  return "unknown (" + path + ")";
}

// ---- the host's menu on screen ----

namespace {

constexpr const char* kPanelBackground = "#f6f5f4";
constexpr const char* kRootBackground = "#000000";
// Where menus open: below the panel, in the left half (notifications show at
// the top right).
constexpr int kMenuTop = 34, kMenuWidth = 640, kMenuHeight = 800 - kMenuTop;
// An open menu is a large light box; a sub-menu a smaller one beside it.
constexpr int kMenuPixels = 5000, kSubMenuPixels = 2000;

}  // namespace

ScreenMenu::ScreenMenu(DesktopSession& session, std::string scratchShot)
    : session_(session), scratch_(std::move(scratchShot)) {}

ScreenMenu::~ScreenMenu() {
  (void)Close();
}

// Every check takes a fresh screenshot into the scratch file and measures only the given rectangle
// against the background colour.
base::Result<Pixels> ScreenMenu::Shot(int x, int y, int w, int h, const char* background) {
  if (base::Error err = session_.Screenshot(scratch_)) return err;
  return PixelsUnlike(scratch_, x, y, w, h, background);
}

base::Error ScreenMenu::Open() {
  Pixels icon;
  if (!Eventually(
          [&] {
            // The top strip 1280 by 30 holds the panel. The icon is taken to be there once 40 or
            // more pixels differ from the panel colour, and its centre is what gets clicked.
            auto p = Shot(0, 0, 1280, 30, kPanelBackground);
            if (p.ok()) icon = *p;
            return p.ok() && icon.count >= 40;
          },
          30s)) {
    return base::Error("no icon on the panel");
  }
  auto click = Exec({"xdotool", "mousemove", std::to_string(icon.centerX()),
                     std::to_string(icon.centerY()), "click", "1"});
  if (!click.ok()) return click.error();
  if (click->status != 0) return base::Errorf("xdotool click failed: %s", click->err);
  // Set before the menu is seen, so Close, and the destructor through it, still sends Escape when
  // the wait below fails.
  open_ = true;
  if (!Eventually(
          [&] {
            auto p = Shot(0, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
            // The last shot is kept in box_. Its right edge tells OpenSubMenu where the sub-menu
            // will appear.
            if (p.ok()) box_ = *p;
            return p.ok() && box_.count > kMenuPixels;
          },
          30s)) {
    return base::Errorf("the menu did not open (%d pixels)", box_.count);
  }
  return {};
}

base::Error ScreenMenu::OpenSubMenu(const MenuNode& m, const std::string& label) {
  // The keyboard visits the entries that show and can be chosen.
  int downs = 0;
  bool found = false;
  for (const MenuNode& c : m.children) {
    if (!c.visible || !c.enabled || c.type == "separator") continue;
    downs++;
    if (c.label == label) {
      found = true;
      break;
    }
  }
  if (!found) return base::Errorf("no entry %q to open", label);
  std::vector<std::string> keys = {"xdotool", "key", "--delay", "80"};
  for (int i = 0; i < downs; i++) keys.push_back("Down");
  keys.push_back("Right");
  auto r = Exec(keys);
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("xdotool key failed: %s", r->err);
  // The sub-menu is looked for just right of the box found by Open, so Open must come first.
  int x = box_.right + 2;
  Pixels sub;
  if (!Eventually(
          [&] {
            auto p = Shot(x, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
            if (p.ok()) sub = *p;
            return p.ok() && sub.count > kSubMenuPixels;
          },
          30s)) {
    return base::Errorf("the sub-menu of %q did not open", label);
  }
  return {};
}

base::Error ScreenMenu::Save(const std::string& path) {
  std::error_code ec;
  // The error is ignored here; a missing directory makes the screenshot fail instead.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (base::Error err = session_.Screenshot(path)) return err;
  auto p = PixelsUnlike(path, 0, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
  if (!p.ok()) return p.error();
  if (p->count <= kMenuPixels) return base::Errorf("%s shows no open menu", path);
  return {};
}

base::Error ScreenMenu::Close() {
  if (!open_) return {};
  // Cleared before waiting, so a failed close is not tried again by the destructor.
  open_ = false;
  bool closed = Eventually(
      [&] {
        (void)Exec({"xdotool", "key", "Escape"});
        auto p = Shot(0, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
        return p.ok() && p->count == 0;
      },
      10s);
  if (!closed) return base::Error("the menu did not close");
  return {};
}

std::vector<int> WindowPids() {
  std::vector<int> out;
  auto ws = desktop_session::ManagedWindows();
  if (!ws.ok()) return out;
  for (auto& w : *ws) {
    // An exact title match. A failed window-manager query gives an empty list.
    if (w.title == kWindowTitle) out.push_back(w.pid);
  }
  return out;
}

}  // namespace lm::cmd::larkmesh_gui
