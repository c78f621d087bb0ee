// The soak of e2e_campaign: does the program's memory stay flat over a long
// run? larkmesh-gui runs for MINUTES on the virtual desktop against
// larkmesh-devd serving 1,000 generated peers that churn every second, with
// 200 engine status notifications a second that the program logs (no rate
// limit) and uploads to the development log server in this process. Its
// window opens at the start and stays open for the first half; at the half it
// is closed and opened again with the menu's "Open GUI" several times, and the
// last one stays open to the end.
//
// Every 30 s both processes' resident memory, the anonymous part of it (heap,
// arenas, stacks: smaps_rollup), threads and descriptors are read from /proc
// and printed. Growth is counted from the first sample after a warm-up (the
// program fills its caches and the allocator its pools in the first minutes)
// to the last; the least-squares slope over the same samples is printed
// beside it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/larkmesh-gui/campaign.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/log_server.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPatience = 60s;
constexpr auto kPeriod = 30s;
constexpr int kWindowCycles = 5;  // closes and opens at the half
// The bounds of the goals, from the warm-up sample to the last.
constexpr double kGuiGrowthMiB = 8;
constexpr double kWindowGrowthMiB = 32;

struct Sample {
  double t = 0;  // seconds since the network showed
  Figures gui;
  int window = 0;  // the window's pid, 0 when none was open
  Figures win;
};

double MiB(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

void PrintSample(const Sample& s) {
  std::printf("%6.0f | %8.1f %8.1f %4d %4d | %7d", s.t, MiB(s.gui.rssKiB), MiB(s.gui.anonKiB),
              s.gui.threads, s.gui.fds, s.window);
  if (s.window) {
    std::printf(" %8.1f %8.1f %4d %4d", MiB(s.win.rssKiB), MiB(s.win.anonKiB), s.win.threads,
                s.win.fds);
  }
  std::printf("\n");
}

// The least-squares slope of y over t, per hour.
double SlopePerHour(const std::vector<std::pair<double, double>>& pts) {
  if (pts.size() < 2) return 0;
  double n = static_cast<double>(pts.size()), st = 0, sy = 0, stt = 0, sty = 0;
  for (auto [t, y] : pts) st += t, sy += y, stt += t * t, sty += t * y;
  double d = n * stt - st * st;
  return d == 0 ? 0 : (n * sty - st * sy) / d * 3600;
}

// Growth of one process's figures between two samples, as goal lines.
bool Growth(const std::string& who, const Figures& from, const Figures& to, double boundMiB) {
  bool ok = Goal("soak_" + who + "_resident_growth_mib",
                 MiB(to.rssKiB) - MiB(from.rssKiB), "<=", boundMiB);
  ok &= Goal("soak_" + who + "_thread_growth", to.threads - from.threads, "<=", 0);
  ok &= Goal("soak_" + who + "_descriptor_growth", to.fds - from.fds, "<=", 0);
  return ok;
}

void PrintTrend(const char* who, const std::vector<Sample>& samples, size_t from, size_t to,
                bool window) {
  std::vector<std::pair<double, double>> rss, anon;
  for (size_t i = from; i <= to && i < samples.size(); ++i) {
    const Figures& f = window ? samples[i].win : samples[i].gui;
    rss.emplace_back(samples[i].t, MiB(f.rssKiB));
    anon.emplace_back(samples[i].t, MiB(f.anonKiB));
  }
  if (rss.size() < 2) return;
  std::printf("%s, %.0f s to %.0f s: resident %.1f -> %.1f MiB (slope %+.1f MiB/h), "
              "anonymous %.1f -> %.1f MiB (slope %+.1f MiB/h)\n",
              who, rss.front().first, rss.back().first, rss.front().second, rss.back().second,
              SlopePerHour(rss), anon.front().second, anon.back().second, SlopePerHour(anon));
}

// The process's threads by name ("name xN" when several share one).
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = ReadFile(it->path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) {
    out += (out.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
  }
  return out;
}

}  // namespace

int Soak(const Run& run) {
  const int minutes = run.rounds;
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto logd = Logd::Start(s.dir);
  if (!logd.ok()) return std::fprintf(stderr, "logd: %s\n", logd.error().Text().c_str()), 1;
  auto devd = DevdProcess::Start(run.devd, s.dir + "/devd", socket, "",
                                 {"--generate", "1000", "--churn", "1s", "--chatter", "200"});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;
  std::vector<std::string> env = logd->Env();
  env.push_back("LM_DEBUG_LOG_RATE=all");
  env.insert(env.end(), run.env.begin(), run.env.end());
  auto gui = GuiProcess::Start(run.gui, s.dir, socket, {}, "gui", env);
  if (!gui.ok()) return std::fprintf(stderr, "gui: %s\n", gui.error().Text().c_str()), 1;
  Child& proc = (*gui)->proc();
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n---- larkmesh-gui (last lines) ----\n%s\n", what.c_str(),
                 Tail(proc.Err()).c_str());
    return 1;
  };
  auto item = (*gui)->WaitForItem(kPatience);
  if (!item.ok()) return fail(item.error().Text());
  const std::string devices = Text("Network Devices");
  if (!Eventually(
          [&] {
            auto m = MenuLayout(*item);
            return m.ok() && IsShown(*m, Text("Disconnect")) && ShownCount(*m, devices) >= 900;
          },
          2 * kPatience)) {
    return fail("the tray never showed the network");
  }
  std::vector<int> pids;
  if (!Eventually([&] { return (pids = WindowPids()).size() == 1; }, kPatience)) {
    return fail("the window never opened");
  }
  int window = pids[0];
  int firstWindow = window, lastWindow = 0;
  std::printf("soak: %d min; larkmesh-gui %d, its window %d; devd --generate 1000 --churn 1s "
              "--chatter 200\n",
              minutes, proc.pid(), window);
  std::printf("%6s | %8s %8s %4s %4s | %7s %8s %8s %4s %4s\n", "t s", "RSS MiB", "anon", "thr",
              "fds", "window", "RSS MiB", "anon", "thr", "fds");

  const auto t0 = Clock::now();
  const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(minutes));
  const int count = static_cast<int>(total / kPeriod);
  // The warm-up: the sample at 2 min, or at a third of a shorter run.
  const int warm = std::max(1, std::min(4, count / 3));
  const int half = count / 2;
  std::vector<Sample> samples;
  int repeats = 0;
  size_t firstWindowLast = 0, lastWindowFirst = 0;
  bool cycled = false;
  for (int k = 0; k <= count; ++k) {
    auto due = t0 + k * kPeriod;
    while (Clock::now() < due) {
      if (!proc.Running()) return fail(base::Sprintf("larkmesh-gui ended after %.0f s",
                                                     std::chrono::duration<double>(Clock::now() - t0).count()));
      std::this_thread::sleep_for(std::min<Clock::duration>(1s, due - Clock::now()));
    }
    if (k == half + 1 && !cycled) {
      // The window closed through the window manager and opened from the menu.
      cycled = true;
      firstWindowLast = samples.size() - 1;
      for (int c = 1; c <= kWindowCycles; ++c) {
        auto r = Exec({"wmctrl", "-c", kWindowTitle});
        if (!r.ok() || r->status != 0) return fail("wmctrl could not close the window");
        if (!Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(window)); },
                        kPatience)) {
          return fail("the closed window's process never ended");
        }
        int next = OpenWindow(*item, window, repeats);
        if (next == 0) return fail("Open GUI opened no new window");
        window = next;
      }
      lastWindow = window;
      std::printf("(the window closed and opened %d times; now %d)\n", kWindowCycles, window);
    }
    Sample sm;
    sm.t = std::chrono::duration<double>(Clock::now() - t0).count();
    sm.gui = ReadFigures(proc.pid());
    pids = WindowPids();
    if (pids.size() == 1 && pids[0] == window) {
      sm.window = window;
      sm.win = ReadFigures(window);
      if (sm.win.rssKiB == 0) sm.window = 0;
    }
    if (sm.gui.rssKiB == 0) return fail("larkmesh-gui ended");
    samples.push_back(sm);
    if (lastWindow && !lastWindowFirst && sm.window == lastWindow) lastWindowFirst = samples.size() - 1;
    PrintSample(sm);
    if (k == warm) std::printf("larkmesh-gui's threads: %s\n", ThreadNames(proc.pid()).c_str());
  }
  std::printf("larkmesh-gui's threads: %s\n", ThreadNames(proc.pid()).c_str());
  if (!cycled) firstWindowLast = samples.size() - 1;

  size_t lines = 0, uploads = 0;
  for (const auto& u : logd->srv->Uploads()) lines += u.Entries, ++uploads;
  std::printf("the log server took %zu lines in %zu uploads; Open GUI clicked again %d times\n",
              lines, uploads, repeats);
  const Sample& base = samples[static_cast<size_t>(warm)];
  PrintTrend("larkmesh-gui", samples, warm, samples.size() - 1, false);
  PrintTrend("the first window", samples, warm, firstWindowLast, true);
  if (lastWindowFirst) PrintTrend("the last window", samples, lastWindowFirst, samples.size() - 1, true);

  bool ok = Goal("soak_minutes_run", std::chrono::duration<double>(Clock::now() - t0).count() / 60,
                 ">=", minutes);
  ok &= Growth("gui", base.gui, samples.back().gui, kGuiGrowthMiB);
  const Sample& wEnd = samples[firstWindowLast];
  if (wEnd.window != firstWindow || base.window != firstWindow) {
    std::printf("the first window was not there at the warm-up's sample and the half\n");
    ok = false;
  } else {
    ok &= Growth("window", base.win, wEnd.win, kWindowGrowthMiB);
  }
  proc.Signal(SIGTERM);
  auto status = proc.Wait(kPatience);
  std::printf("larkmesh-gui ended with status %d\n", status ? *status : -2);
  return ok && status == 0 ? 0 : 1;
}

}  // namespace lm::cmd::larkmesh_gui
