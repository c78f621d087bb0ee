// The desktop window's costs, each against a baseline measured in the same
// run (interleaved rounds, wall time: processes and the page engine work on
// other threads and in other processes).
//
//   window-first-notification-vs-blank-page
//       starting "larkmesh-gui /gui" (served by a host on its link, as the
//       main process does) until the page has taken its first notification
//       (the page then asks for the status: "appBackendStatus called"),
//       against the bare kit opening a window and loading a blank page in a
//       process of its own. Goal <= 2.
//   bridge-round-trip-vs-eval-round-trip
//       a bound function called by the page and its promise settled
//       (page -> native -> page), against a script evaluated in the page that
//       calls back (native -> page -> native). Reported, no target.
//   The window process's resident memory when the first notification has
//   been taken (its own, and with the web engine's processes), reported.
//
// A round whose window process or blank window ended, or never got as far as
// the page, is no figure: the goal reads MISSED with the reason, and the
// program exits with status 1, as it does for any missed goal.
//
//   --window-program PATH   the program started as "PATH /gui" (default: this
//                           build's larkmesh-gui)
//   --blank-program PATH    the baseline's program (default: this build's
//                           blank_window)
//
// Without a display (DISPLAY unset) it starts Xvfb for itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "childrpc/childrpc.h"
#include "cmd/larkmesh-gui/lib/renderer/renderer.h"
#include "cmd/larkmesh-gui/winapp.h"
#include "desktop/desktop.h"
#include "ratio.h"
#include "testutil/read_file.h"

extern char** environ;

namespace {

namespace base = lm::base;
namespace gui = lm::cmd::larkmesh_gui;
namespace renderer = lm::cmd::larkmesh_gui::renderer;
using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err,
            const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  for (const auto& e : extraEnv) envs.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reads fd until a line containing `want` arrives (true) or it ends (false).
bool WaitForLine(int fd, const std::string& want) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.find(want) != std::string::npos) return true;
    if (buf.size() > (1 << 20)) buf.erase(0, buf.size() - want.size());
  }
}

// (0 for a process that has ended.)
long RssKB(pid_t pid) {
  auto status = lm::testutil::ReadWhole("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return 0;
  size_t at = status->find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + 7, nullptr, 10);
}

// The resident memory of pid and of its descendants.
long TreeRssKB(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, parent
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      auto read = lm::testutil::ReadWhole(std::string("/proc/") + e->d_name + "/stat");
      if (!read.ok()) continue;  // ended meanwhile
      const std::string& stat = *read;
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
        procs.emplace_back(pid, ppid);
      }
    }
    closedir(d);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); i++) {
    for (auto [p, pp] : procs) {
      if (pp == tree[i]) tree.push_back(p);
    }
  }
  long sum = 0;
  for (pid_t p : tree) sum += RssKB(p);
  return sum;
}

long lastOwnRss = 0, lastTreeRss = 0;
std::string windowProgram = LM_GUI_PATH;
std::string blankProgram = BENCH_BLANK_WINDOW;

// How a child ended, for the reason of a failed run: "exit status N" or
// "signal N".
std::string Ending(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return "not known";
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "not known";
}

// The reason a run failed: the process never said `what`, and how it ended.
void Failed(const std::string& who, const std::string& what, const std::string& ending) {
  std::string why = who + " ended before " + what + " (" + ending + ")";
  std::fprintf(stderr, "%s\n", why.c_str());
  lm::bench::Failed(why);
}

// One window process from start to its first notification taken by the page.
void OpenWindowToFirstNotification() {
  int sv[2], errPipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0 || pipe2(errPipe, O_CLOEXEC) < 0) {
    std::abort();
  }
  pid_t pid = Spawn({windowProgram, "/gui"}, sv[1], sv[1], errPipe[1],
                    {"LM_DAEMON_SOCKET=/nonexistent/larkmesh.sock"});
  close(sv[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(sv[0]);
    close(errPipe[0]);
    return lm::bench::Failed("cannot start " + windowProgram);
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> sent{false};
  lm::childrpc::Dispatcher d;
  lm::childrpc::Service s;
  s.Method("Start", [](std::string_view) -> base::Result<std::string> { return std::string("{}"); });
  s.Method("WatchNotifications", [&, ctx = ctx](std::string_view) -> base::Result<std::string> {
    if (!sent.exchange(true)) {
      return std::string(
          R"({"Version":"1.4.0","State":2,"Prefs":null,"NetMap":null,"SocketConnected":true,"AutoStartup":false})");
    }
    (void)base::Sleep(ctx, std::chrono::hours(1));
    return ctx.Err();
  });
  s.Method("WatchGUIControlEvent", [ctx = ctx](std::string_view) -> base::Result<std::string> {
    (void)base::Sleep(ctx, std::chrono::hours(1));
    return ctx.Err();
  });
  (void)d.RegisterName("appsvc", std::move(s));
  std::thread serve([&] { d.Serve(sv[0], sv[0]); });

  bool ok = WaitForLine(errPipe[0], "appBackendStatus called");
  lm::bench::Untimed untimed;
  if (ok) {
    lastOwnRss = RssKB(pid);
    lastTreeRss = TreeRssKB(pid);
  } else {
    kill(pid, SIGKILL);  // (no effect on one that has ended)
  }
  shutdown(sv[0], SHUT_RDWR);
  cancel();
  serve.join();
  close(sv[0]);
  std::string ending = Ending(pid);
  close(errPipe[0]);
  if (!ok) Failed("the window process", "its page took a notification", ending);
}

// The bare kit in a process of its own: a window with a blank page.
void OpenBlankWindow() {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) < 0) std::abort();
  pid_t pid = Spawn({blankProgram}, -1, outPipe[1], -1);
  close(outPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    return lm::bench::Failed("cannot start " + blankProgram);
  }
  bool ok = WaitForLine(outPipe[0], "loaded");
  lm::bench::Untimed untimed;
  if (!ok) kill(pid, SIGKILL);
  std::string ending = Ending(pid);
  close(outPipe[0]);
  if (!ok) Failed("the blank window", "its page loaded", ending);
}

// ---- the bridge ----

struct Bridge {
  std::unique_ptr<renderer::Window> w;
  int64_t left = 0;

  Bridge() {
    w = renderer::Window::Create(false);
    (void)w->Bind("ping", [] {});
    (void)w->Bind("done", [this] { w->Terminate(); });
    (void)w->Bind("pong", [this] {
      if (--left > 0) {
        w->Eval("pong();");
      } else {
        w->Terminate();
      }
    });
    (void)w->Bind("ready", [this] { w->Terminate(); });
    w->Navigate(gui::DataURL(R"(<!DOCTYPE html><script>
      async function pings(n) { for (var i = 0; i < n; i++) await ping(); done(); }
      ready();
    </script>)"));
    w->Run();
  }
  // page -> native -> page, n times in a row
  void Pings(int64_t n) {
    w->Eval("pings(" + std::to_string(n) + ");");
    w->Run();
  }
  // native -> page -> native, n times in a row
  void Evals(int64_t n) {
    left = n;
    w->Eval("pong();");
    w->Run();
  }
};

pid_t xvfb = -1;

void StartDisplayIfNeeded() {
  const char* d = getenv("DISPLAY");
  if (d && *d) return;
  int fds[2];
  if (pipe(fds) < 0) return;
  xvfb = Spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                "1280x800x24", "-nolisten", "tcp"},
               -1, -1, open("/dev/null", O_WRONLY));
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--window-program" && i + 1 < argc) {
      windowProgram = argv[++i];
    } else if (a == "--blank-program" && i + 1 < argc) {
      blankProgram = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_window [--window-program PATH] [--blank-program PATH] "
                           "[--benchmark_... flags]\n");
      return 2;
    }
  }
  StartDisplayIfNeeded();
  if (auto err = lm::desktop::InitUI()) {
    std::fprintf(stderr, "no display: %s\n", err.Text().c_str());
    return 1;
  }
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  lm::bench::Options slow;
  slow.clock = lm::bench::Clock::kWall;
  slow.rounds = 5;
  slow.warmup = 1;
  auto open = lm::bench::Interleave(
      {
          {"blank-window", [](int64_t n) { for (int64_t i = 0; i < n; i++) OpenBlankWindow(); }},
          {"gui-first-notification",
           [](int64_t n) { for (int64_t i = 0; i < n; i++) OpenWindowToFirstNotification(); }},
      },
      slow);
  if (open.Ratio(1, 0).measured) {
    std::printf("blank window: %.3f s, window to first notification: %.3f s\n",
                open.Time(0).value, open.Time(1).value);
    std::printf("window process resident memory after load: %.1f MB (with the web engine's "
                "processes %.1f MB)\n",
                lastOwnRss / 1024.0, lastTreeRss / 1024.0);
  } else {
    std::printf("window opening not measured: %s\n", open.Ratio(1, 0).basis.c_str());
  }

  Bridge bridge;
  lm::bench::Options fast;
  fast.clock = lm::bench::Clock::kWall;
  auto trips = lm::bench::Interleave(
      {
          {"eval-round-trip", [&](int64_t n) { bridge.Evals(n); }},
          {"bridge-round-trip", [&](int64_t n) { bridge.Pings(n); }},
      },
      fast);
  auto ratio = trips.Ratio(1, 0);
  std::printf("eval round trip: %.3f ms, bridge round trip: %.3f ms, ratio %.2f (rounds %.2f..%.2f)\n",
              trips.Time(0).value * 1e3, trips.Time(1).value * 1e3, ratio.value, ratio.low,
              ratio.high);

  lm::bench::Goal("window-first-notification-vs-blank-page", open.Ratio(1, 0), "<=", 2.0);
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return lm::bench::ExitStatus();
}
