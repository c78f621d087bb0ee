// The long fault loops of scripts/campaign, on a virtual desktop of their own:
//
//   e2e_campaign devd-kills [N]      kills larkmesh-devd N times (SIGKILL and SIGTERM in
//                                    turn) under a running larkmesh-gui: each time the
//                                    tray shows the daemon gone, then reconnects and shows
//                                    the network again
//   e2e_campaign window-kills [N]    kills the window process N times (SIGKILL) and closes
//                                    it N times, each followed by "Open GUI": a new window
//                                    opens every time, no child is left behind
//   e2e_campaign log-kills [N]       SIGKILLs larkmesh-gui N times (default 20) while it logs
//                                    busily to larkmesh-logd (campaign_log.cpp)
//   e2e_campaign full-disk [N]       fills and frees the configuration directory's file
//                                    system N times (default 3) under a running larkmesh-gui
//                                    (campaign_log.cpp)
//
//   e2e_campaign soak [MINUTES]      runs larkmesh-gui MINUTES (default 15) against a
//                                    churning, chattering network of 1,000 peers, its
//                                    window closed and opened at the half; both processes'
//                                    memory, threads and descriptors sampled every 30 s
//                                    (campaign_soak.cpp); --logd PATH names the log
//                                    server, --env NAME=VALUE (repeatable) adds to the
//                                    program's environment
//
//   e2e_campaign installed --root DIR [--shots DIR]
//                                    runs the program installed in another system's root
//                                    (chroot DIR /usr/bin/larkmesh-gui) against this build's
//                                    devd: the tray shows the network, the window opens,
//                                    Exit ends it; screenshots of the desktop go to --shots
//
// The first two read the program's descriptors, threads and resident memory after the
// first round and at the end, print them, and end with goal lines: rounds survived and
// no growth, which needs two rounds survived to be measured (with fewer, the growth
// goals read "n/a ... MISSED (not measured: ...)"). Every loop exits 1 when one of its
// goals is missed. The programs are those of this build tree unless --gui/--devd name
// others.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "cmd/larkmesh-gui/campaign.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"

namespace lm::cmd::larkmesh_gui {

namespace fs = std::filesystem;

Figures ReadFigures(pid_t pid) {
  Figures f;
  auto p = ReadProcessFigures(pid);
  if (p.ok()) {
    f.threads = p->threads;
    f.rssKiB = p->rssKiB;
    f.anonKiB = p->anonKiB;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

void PrintFigures(const char* when, const Figures& f) {
  std::printf("%s: %d descriptors, %d threads, %llu KiB resident\n", when, f.fds, f.threads,
              static_cast<unsigned long long>(f.rssKiB));
}

bool Goal(const std::string& name, double measured, const char* op, double target) {
  bool met = std::strcmp(op, "<=") == 0 ? measured <= target : measured >= target;
  std::printf("goal %s: %g (target %s %g) %s\n", name.c_str(), measured, op, target,
              met ? "met" : "MISSED");
  return met;
}

bool NotMeasured(const std::string& name, const char* op, double target, const std::string& why) {
  std::printf("goal %s: n/a (target %s %g) MISSED (not measured: %s)\n", name.c_str(), op, target,
              why.c_str());
  return false;
}

namespace {

using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;

constexpr std::chrono::milliseconds kPatience = 60s;

}  // namespace

// Opens the window with the menu's "Open GUI" and waits for a window other
// than `old`; its pid, or 0. The program frees its launch slot a moment after
// it has reaped the ended window, and a click in between only asks the old
// window to come forward: a click that opened nothing within 5 s is repeated
// (counted in `repeats`) until the patience runs out.
int OpenWindow(const StatusItem& item, int old, int& repeats) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (bool first = true; std::chrono::steady_clock::now() < deadline; first = false) {
    auto m = MenuLayout(item);
    if (!m.ok()) return 0;
    const MenuNode* open = m->Find(Text("Open GUI"));
    if (!open || ClickMenuEntry(item, open->id)) return 0;
    if (!first) ++repeats;
    std::vector<int> pids;
    if (Eventually([&] { return (pids = WindowPids()).size() == 1 && pids[0] != old; }, 5s)) {
      return pids[0];
    }
  }
  return 0;
}

namespace {

// The bookkeeping both loops share: the rounds survived, the program's
// figures after the first round and at the end, the time taken, and the goals
// on them: rounds survived, and no growth from the first round to the last.
// Resident memory may move by a few MiB (allocator caches, the sanitizer's
// quarantine in a development build).
class Rounds {
 public:
  explicit Rounds(Child& gui) : gui_(gui) {}

  // Ends round i: false (said on standard error) when the program has ended;
  // else the round is survived, the figures are read after the first and
  // every tenth is reported.
  bool Survived(int i) {
    if (!gui_.Running()) {
      std::fprintf(stderr, "round %d: larkmesh-gui ended\n", i);
      return false;
    }
    ++survived_;
    if (i == 1) {
      start_ = ReadFigures(gui_.pid());
      PrintFigures("after round 1", start_);
    }
    if (i % 10 == 0) std::printf("round %d done\n", i), std::fflush(stdout);
    return true;
  }

  int survived() const { return survived_; }

  // After the last round: the figures at the end and
  // "<survived> rounds<detail> in <seconds> s".
  void End(const std::string& detail = "") {
    end_ = ReadFigures(gui_.pid());
    PrintFigures("at the end", end_);
    std::printf("%d rounds%s in %.0f s\n", survived_, detail.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count());
  }

  // The goal lines of the loop out of `rounds` rounds (after End); true when
  // every one is met. Growth is measured from the first round's end to the
  // last's: with fewer than two rounds survived there is none to measure, and
  // the growth goals are missed as not measured.
  bool Goals(const std::string& loop, int rounds) const {
    bool met = Goal(loop + "_survived", survived_, ">=", rounds);
    struct Growth {
      const char* name;
      double measured;
      double bound;
    } growth[] = {
        {"_descriptor_growth", static_cast<double>(end_.fds - start_.fds), 0},
        {"_thread_growth", static_cast<double>(end_.threads - start_.threads), 0},
        {"_resident_growth_mib",
         (static_cast<double>(end_.rssKiB) - static_cast<double>(start_.rssKiB)) / 1024.0, 16},
    };
    for (const Growth& g : growth) {
      if (survived_ < 2) {
        NotMeasured(loop + g.name, "<=", g.bound,
                    base::Sprintf("needs 2 rounds survived, %d were", survived_));
        met = false;
      } else {
        met &= Goal(loop + g.name, g.measured, "<=", g.bound);
      }
    }
    return met;
  }

 private:
  Child& gui_;
  Figures start_, end_;
  int survived_ = 0;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// The children of pid, and how many of them are zombies (ended, not reaped).
std::pair<std::vector<int>, int> Children(pid_t pid) {
  std::vector<int> kids;
  int zombies = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadFile(it->path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    int ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid != pid) continue;
    kids.push_back(std::stoi(name));
    if (state == 'Z') ++zombies;
  }
  return {kids, zombies};
}

bool Connected(const StatusItem& item) {
  if (StatusImage(item) != "IconOnline") return false;
  auto m = MenuLayout(item);
  return m.ok() && IsShown(*m, Text("Disconnect")) && ShownCount(*m, Text("Network Devices")) == 8;
}

bool Disconnected(const StatusItem& item) {
  auto m = MenuLayout(item);
  return m.ok() && IsShown(*m, Text("Larkmesh socket connecting"));
}

int DevdKills(const Run& run) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto devd = DevdProcess::Start(run.devd, s.dir + "/devd-0", socket, "home", {});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;
  auto gui = GuiProcess::Start(run.gui, s.dir, socket, {"-startup"});
  if (!gui.ok()) return std::fprintf(stderr, "gui: %s\n", gui.error().Text().c_str()), 1;
  auto item = (*gui)->WaitForItem(kPatience);
  if (!item.ok()) return std::fprintf(stderr, "%s\n", item.error().Text().c_str()), 1;
  if (!Eventually([&] { return Connected(*item); }, kPatience)) {
    std::fprintf(stderr, "the tray never showed the network\n%s\n", Tail((*gui)->proc().Err()).c_str());
    return 1;
  }
  Rounds rounds((*gui)->proc());
  for (int i = 1; i <= run.rounds; ++i) {
    int sig = i % 2 ? SIGKILL : SIGTERM;
    (*devd)->proc().Signal(sig);
    if (!(*devd)->proc().Wait(kPatience)) {
      std::fprintf(stderr, "round %d: devd did not end\n", i);
      break;
    }
    if (!Eventually([&] { return Disconnected(*item); }, kPatience)) {
      std::fprintf(stderr, "round %d: the tray never showed the daemon gone (%s)\n", i,
                   sig == SIGKILL ? "SIGKILL" : "SIGTERM");
      break;
    }
    devd = DevdProcess::Start(run.devd, s.dir + "/devd-" + std::to_string(i), socket, "home", {});
    if (!devd.ok()) {
      std::fprintf(stderr, "round %d: devd: %s\n", i, devd.error().Text().c_str());
      break;
    }
    if (!Eventually([&] { return Connected(*item); }, kPatience)) {
      std::fprintf(stderr, "round %d: the tray never showed the network again\n", i);
      break;
    }
    if (!rounds.Survived(i)) break;
  }
  rounds.End();
  bool met = rounds.Goals("devd_kills", run.rounds);
  (*gui)->proc().Signal(SIGTERM);
  (void)(*gui)->proc().Wait(kPatience);
  return met ? 0 : 1;
}

int WindowKills(const Run& run) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto devd = DevdProcess::Start(run.devd, s.dir + "/devd", socket, "home", {});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;
  auto gui = GuiProcess::Start(run.gui, s.dir, socket, {});
  if (!gui.ok()) return std::fprintf(stderr, "gui: %s\n", gui.error().Text().c_str()), 1;
  auto item = (*gui)->WaitForItem(kPatience);
  if (!item.ok()) return std::fprintf(stderr, "%s\n", item.error().Text().c_str()), 1;
  std::vector<int> pids;
  if (!Eventually([&] { return (pids = WindowPids()).size() == 1; }, kPatience)) {
    std::fprintf(stderr, "the window never opened\n%s\n", Tail((*gui)->proc().Err()).c_str());
    return 1;
  }
  const pid_t pid = (*gui)->proc().pid();
  int window = pids[0];
  int orphans = 0, repeats = 0;
  Rounds rounds((*gui)->proc());
  // Rounds 1..N kill the window, rounds N+1..2N close it.
  for (int i = 1; i <= 2 * run.rounds; ++i) {
    bool kill = i <= run.rounds;
    if (kill) {
      ::kill(window, SIGKILL);
    } else {
      auto r = Exec({"wmctrl", "-c", kWindowTitle});
      if (!r.ok() || r->status != 0) {
        std::fprintf(stderr, "round %d: wmctrl could not close the window\n", i);
        break;
      }
    }
    // The program reaps its ended window process: no zombie stays behind.
    if (!Eventually([&] { return !fs::exists("/proc/" + std::to_string(window)); }, kPatience)) {
      std::fprintf(stderr, "round %d: the ended window process was never reaped\n", i);
      break;
    }
    int next = OpenWindow(*item, window, repeats);
    if (next == 0) {
      std::fprintf(stderr, "round %d: Open GUI opened no new window (launch slot taken?)\n", i);
      break;
    }
    window = next;
    auto [kids, zombies] = Children(pid);
    if (kids.size() != 1 || zombies != 0) ++orphans;
    if (!rounds.Survived(i)) break;
  }
  const int survived = rounds.survived();
  rounds.End(base::Sprintf(" (%d kills, %d closes)", std::min(survived, run.rounds),
                           std::max(0, survived - run.rounds)));
  std::printf("Open GUI clicked again %d times (the click came before the slot was free)\n",
              repeats);
  bool met = rounds.Goals("window_kills_and_closes", 2 * run.rounds);
  met &= Goal("window_rounds_with_other_children", orphans, "<=", 0);
  (*gui)->proc().Signal(SIGTERM);
  (void)(*gui)->proc().Wait(kPatience);
  return met ? 0 : 1;
}

// The program of a package installed in another system's root, started there
// with chroot against devd of this build tree (its socket inside the root), on
// this process's virtual desktop. The session's directory (its bus and runtime
// directory) is bound into the root at the same path for the run. The program
// uploads its log to a log server of this process.
int Installed(const Run& run, DesktopSession& session) {
  const std::string root = fs::absolute(run.root).lexically_normal().string();
  if (!fs::exists(root + "/usr/bin/larkmesh-gui")) {
    return std::fprintf(stderr, "no %s/usr/bin/larkmesh-gui\n", root.c_str()), 1;
  }
  const std::string bound = root + session.dir();
  std::error_code ec;
  fs::create_directories(bound, ec);
  auto mounted = Exec({"mount", "--bind", session.dir(), bound});
  if (!mounted.ok() || mounted->status != 0) {
    return std::fprintf(stderr, "cannot bind %s into the root\n", session.dir().c_str()), 1;
  }
  struct Unbind {
    std::string path;
    ~Unbind() {
      auto r = Exec({"umount", path});
      if (!r.ok() || r->status != 0) std::fprintf(stderr, "umount %s failed\n", path.c_str());
    }
  } unbind{bound};

  fs::create_directories(root + "/run/lmtest", ec);
  fs::create_directories(root + "/home/lmtest", ec);
  Scratch s;
  auto devd = DevdProcess::Start(run.devd, s.dir + "/devd", root + "/run/lmtest/ld.sock", "home", {});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;
  testutil::LogSink logs;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto gui = Child::Start(
      s.dir + "/gui",
      {"chroot", root, "/usr/bin/env", "-i", "HOME=/home/lmtest", "PATH=/usr/bin:/bin",
       "DISPLAY=" + session.display(), "DBUS_SESSION_BUS_ADDRESS=" + session.busAddress(),
       std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : ""), "GDK_BACKEND=x11",
       "NO_AT_BRIDGE=1", "LM_DAEMON_SOCKET=/run/lmtest/ld.sock", "LM_LOG_TARGET=" + logs.URL(),
       "/usr/bin/larkmesh-gui"},
      {});
  if (!gui.ok()) return std::fprintf(stderr, "chroot: %s\n", gui.error().Text().c_str()), 1;
  Child& proc = **gui;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n---- the installed program (last lines) ----\n%s\n", what,
                 Tail(proc.Err()).c_str());
    if (!run.shots.empty()) (void)session.Screenshot(run.shots + "/debian-failed.png");
    return 1;
  };

  // The tray: the item of this process, showing the running network.
  std::optional<StatusItem> item;
  Eventually(
      [&] {
        auto items = RegisteredStatusItems();
        for (const StatusItem& it : items.ok() ? *items : std::vector<StatusItem>{}) {
          auto owner = BusNameOwnerPID(it.service);
          if (owner.ok() && *owner == proc.pid()) item = it;
        }
        return item.has_value() || !proc.Running();
      },
      kPatience);
  if (!item) return fail("the installed program's status item never registered");
  if (!Eventually([&] { return Connected(*item); }, kPatience)) {
    return fail("the tray never showed the network");
  }
  auto menu = MenuLayout(*item);
  if (menu.ok()) std::printf("the tray's menu:\n%s", menu->Outline().c_str());
  // The window opens at start.
  if (!Eventually([&] { return WindowPids().size() == 1; }, kPatience)) {
    return fail("the window never opened");
  }
  std::printf("the window \"%s\" is open (process %d)\n", kWindowTitle.c_str(), WindowPids()[0]);
  if (!run.shots.empty()) {
    // The window's page draws on the window's plain background: wait for it.
    std::string shot = run.shots + "/debian-desktop.png";
    bool drawn = Eventually(
        [&] {
          if (session.Screenshot(shot)) return false;
          auto px = PixelsUnlike(shot, 400, 200, 480, 480, "#f6f5f4");
          return px.ok() && px->count > 200;
        },
        kPatience);
    std::printf("screenshot: %s (%s)\n", shot.c_str(),
                drawn ? "the page drew in the window" : "the window stayed empty");
  }
  const MenuNode* exit = menu.ok() ? menu->Find(Text("Exit")) : nullptr;
  if (!exit || ClickMenuEntry(*item, exit->id)) return fail("no Exit in the menu");
  auto code = proc.Wait(kPatience);
  if (code != 0) return fail("the program did not end with status 0 after Exit");
  std::printf("the installed program ran: tray, window, Exit (%d log entries uploaded)\n",
              int(logs.Entries().size()));
  std::printf("---- its log (last lines) ----\n%s\n", Tail(proc.Err(), 15).c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: e2e_campaign devd-kills|window-kills|log-kills|full-disk [ROUNDS] [--gui PATH] "
               "[--devd PATH]\n"
               "       e2e_campaign soak [MINUTES] [--gui PATH] [--devd PATH] [--logd PATH]\n"
               "                         [--env NAME=VALUE]...\n"
               "       e2e_campaign installed --root DIR [--shots DIR] [--devd PATH]\n");
  return 2;
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui

int main(int argc, char** argv) {
  using namespace lm::cmd::larkmesh_gui;
  if (argc < 2) return Usage();
  std::string loop = argv[1];
  Run run;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gui" && i + 1 < argc) {
      run.gui = argv[++i];
    } else if (a == "--devd" && i + 1 < argc) {
      run.devd = argv[++i];
    } else if (a == "--logd" && i + 1 < argc) {
      run.logd = argv[++i];
    } else if (a == "--root" && i + 1 < argc) {
      run.root = argv[++i];
    } else if (a == "--shots" && i + 1 < argc) {
      run.shots = argv[++i];
    } else if (a == "--env" && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      run.env.push_back(argv[++i]);
    } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
      run.rounds = std::atoi(a.c_str());
    } else {
      return Usage();
    }
  }
  static const std::map<std::string, std::pair<int (*)(const Run&), int>> loops = {
      {"devd-kills", {DevdKills, 100}},
      {"window-kills", {WindowKills, 100}},
      {"log-kills", {LogKills, 20}},
      {"full-disk", {FullDisk, 3}},
      {"soak", {Soak, 15}},
  };
  const bool installed = loop == "installed";
  auto it = loops.find(loop);
  if (installed ? run.root.empty() : it == loops.end()) return Usage();
  if (!installed && run.rounds <= 0) run.rounds = it->second.second;
  // Window processes whose parent is gone are reparented here and reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  DesktopSession session(
      {.tray = Tray::kStatusNotifier, .windowManager = loop == "window-kills" || loop == "soak" || installed});
  if (auto err = session.Start()) {
    std::fprintf(stderr, "virtual desktop: %s\n", err.Text().c_str());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (installed) return Installed(run, session);
  return it->second.first(run);
}
