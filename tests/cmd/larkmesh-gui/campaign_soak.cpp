// The soak of e2e_campaign: does the program's memory stay flat over a long
// run? larkmesh-gui runs for MINUTES on the virtual desktop against
// larkmesh-devd serving 1,000 generated peers that churn every second, with
// 200 engine status notifications a second that the program logs (no rate
// limit) and uploads to larkmesh-logd (a child process: a log server in this
// process would hold every entry in this process for the whole run). Its
// window opens at the start and stays open for the first half; at the half it
// is closed and opened again with the menu's "Open GUI" several times, and the
// last one stays open to the end.
//
// Every 30 s both processes' resident memory, the anonymous part of it (heap,
// arenas, stacks: smaps_rollup), threads and descriptors are read from /proc
// and printed. Growth is counted from the first sample after a warm-up of two
// minutes (the program fills its caches and the allocator its arenas) to the
// last, and for larkmesh-gui also over the second half; the least-squares
// slope over the same samples is printed beside it. The goals: that growth
// within the bounds below; threads and descriptors no more in the last third
// of the samples than in the first (the window's call pool apart, which grows
// on demand up to its fixed size); the first window likewise over its half.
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
#include "childrpc/childrpc.h"
#include "cmd/larkmesh-logd/logd.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPatience = 60s;
constexpr auto kPeriod = 30s;
constexpr int kWindowCycles = 5;  // closes and opens at the half
// The bounds of the resident memory's growth. The program's live heap stays
// flat (15 to 35 MiB, the peaks while a network map is taken in), but the
// allocator keeps freed memory in its arenas, so its resident memory rises in
// steps over the first minutes and then settles: from the warm-up's sample to
// the last, and over the second half alone. A leak of a line's worth per
// logged line, or of anything per network map, exceeds them within minutes.
constexpr double kGuiGrowthMiB = 24;
constexpr double kGuiSecondHalfGrowthMiB = 8;
// The window (the web engine), from the warm-up's sample to the half.
constexpr double kWindowGrowthMiB = 32;

struct Sample {
  double t = 0;  // seconds since the network showed
  Figures gui;
  int callPool = 0;  // larkmesh-gui's "lm-rpc-call" threads (the window's calls)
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

// The growth of one process over samples[from..to]: resident memory from
// the first to the last; threads and descriptors (which pools and the
// toolkit make and end as work comes) as the highest count in the last third
// against the highest in the first third. `threads` picks the count (the
// call pool's threads are left out of larkmesh-gui's: they grow on demand up
// to a fixed number, with a goal of their own).
bool Growth(const std::string& who, const std::vector<Sample>& samples, size_t from, size_t to,
            const Figures Sample::*of, int (*threads)(const Sample&), double boundMiB) {
  const size_t n = to - from + 1, third = std::max<size_t>(1, n / 3);
  auto highest = [&](size_t a, size_t b, auto count) {
    int m = 0;
    for (size_t i = a; i <= b; ++i) m = std::max(m, count(samples[i]));
    return m;
  };
  auto fds = [&](const Sample& x) { return (x.*of).fds; };
  bool ok = Goal("soak_" + who + "_resident_growth_mib",
                 MiB((samples[to].*of).rssKiB) - MiB((samples[from].*of).rssKiB), "<=", boundMiB);
  ok &= Goal("soak_" + who + "_thread_growth",
             highest(to + 1 - third, to, threads) - highest(from, from + third - 1, threads), "<=", 0);
  ok &= Goal("soak_" + who + "_descriptor_growth",
             highest(to + 1 - third, to, fds) - highest(from, from + third - 1, fds), "<=", 0);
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

// The process's threads by name.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = ReadFile(it->path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) ++names[name];
  }
  return names;
}

// "name, name xN, ..."
std::string Outline(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, n] : names) {
    out += (out.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
  }
  return out;
}

// larkmesh-logd as a child process; what it receives goes to dir/logd.err.
struct LogServer : LogdProcess {
  static base::Result<LogServer> Start(const std::string& program, const std::string& dir) {
    auto l = LogdProcess::Start(program, dir);
    if (!l.ok()) return l.error();
    return LogServer{std::move(*l)};
  }
  std::vector<std::string> Env() const { return {"LM_LOG_TARGET=" + url, "SSL_CERT_FILE=" + caPath}; }
  // Every upload so far (GET /requests).
  base::Result<std::vector<larkmesh_logd::Upload>> Uploads() const {
    auto r = Exec({"curl", "-sS", "--cacert", caPath, url + "/requests"}, {}, kPatience);
    if (!r.ok()) return r.error();
    if (r->status != 0) return base::Errorf("curl: %s", r->err);
    std::vector<larkmesh_logd::Upload> all;
    if (base::Error e = base::Unmarshal(r->out, all)) return e;
    return all;
  }
};

}  // namespace

int Soak(const Run& run) {
  const int minutes = run.rounds;
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto logd = LogServer::Start(run.logd, s.dir);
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
    auto names = ThreadNames(proc.pid());
    sm.callPool = names.count("lm-rpc-call") ? names["lm-rpc-call"] : 0;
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
    if (k == warm) std::printf("larkmesh-gui's threads: %s\n", Outline(names).c_str());
  }
  std::printf("larkmesh-gui's threads: %s\n", Outline(ThreadNames(proc.pid())).c_str());
  if (!cycled) firstWindowLast = samples.size() - 1;

  size_t lines = 0, uploads = 0, refused = 0;
  auto all = logd->Uploads();
  for (const auto& u : all.ok() ? *all : std::vector<larkmesh_logd::Upload>{}) {
    u.Status == 200 ? lines += u.Entries : ++refused;
    ++uploads;
  }
  std::printf("the log server took %zu lines in %zu uploads (%zu refused)%s; Open GUI clicked "
              "again %d times\n",
              lines, uploads, refused, all.ok() ? "" : (": " + all.error().Text()).c_str(), repeats);
  const size_t base = static_cast<size_t>(warm);
  PrintTrend("larkmesh-gui", samples, warm, samples.size() - 1, false);
  PrintTrend("the first window", samples, warm, firstWindowLast, true);
  if (lastWindowFirst) PrintTrend("the last window", samples, lastWindowFirst, samples.size() - 1, true);

  bool ok = Goal("soak_minutes_run", std::chrono::duration<double>(Clock::now() - t0).count() / 60,
                 ">=", minutes);
  ok &= Growth("gui", samples, base, samples.size() - 1, &Sample::gui,
                [](const Sample& x) { return x.gui.threads - x.callPool; }, kGuiGrowthMiB);
  const size_t second = firstWindowLast;  // the sample at the half
  ok &= Goal("soak_gui_resident_growth_second_half_mib",
             MiB(samples.back().gui.rssKiB) - MiB(samples[second].gui.rssKiB), "<=",
             kGuiSecondHalfGrowthMiB);
  int pool = 0;
  for (const Sample& x : samples) pool = std::max(pool, x.callPool);
  ok &= Goal("soak_gui_call_pool_threads", pool, "<=", childrpc::kMaxCallThreads);
  bool whole = true;
  for (size_t i = base; i <= firstWindowLast; ++i) whole &= samples[i].window == firstWindow;
  if (!whole || firstWindowLast <= base) {
    std::printf("the first window was not there from the warm-up's sample to the half\n");
    ok = false;
  } else {
    ok &= Growth("window", samples, base, firstWindowLast, &Sample::win,
                 [](const Sample& x) { return x.win.threads; }, kWindowGrowthMiB);
  }
  proc.Signal(SIGTERM);
  auto status = proc.Wait(kPatience);
  std::printf("larkmesh-gui ended with status %d\n", status ? *status : -2);
  return ok && status == 0 ? 0 : 1;
}

}  // namespace lm::cmd::larkmesh_gui
