// The tray process's footprint with a large network, measured on the real
// programs: larkmesh-gui (this build) on a virtual desktop with a
// StatusNotifierItem host (the real indicator bridge), against larkmesh-devd
// serving a generated network of N peers (--generate N).
//
// For each N, in each of several fresh starts of both programs: the time from
// the start of larkmesh-gui until its exported menu (read over D-Bus, as the
// host reads it) lists all N devices (with the processor time the program had
// used by then, shown beside it: on a busy machine it says more than the wall
// time), and its resident memory after the host
// has settled; the goal figures are the medians over the starts (one start's
// list time swings with what the desktop's bus and the host do meanwhile).
// After the last start, the process's threads and the context switches of all
// its threads over an idle window of ten seconds.
//
//   bench_footprint [--starts=K] [N...]     (defaults: 3 starts; 1000 5000)
//
// Ends with one goal line per figure and network size.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "ratio.h"

namespace {

using namespace lm;
using namespace lm::cmd::larkmesh_gui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleWindow = 10s;
constexpr auto kSettle = 2s;

// One start of both programs.
// The processor time (user and system) a process has used, in seconds; 0
// when it cannot be read.
double CPUSeconds(pid_t pid) {
  auto read = lm::testutil::ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  if (!read.ok()) return 0;
  const std::string& stat = *read;
  size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the state on: utime and stime are the 12th and 13th.
  for (int i = 1; i <= 13 && rest >> field; i++) {
    if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
  int peers = 0;
  bool ok = false;
  std::string why;  // when not ok
  double fullSeconds = 0;
  double fullCPUSeconds = 0;  // the program's processor time (user and system) by then
  double rssMiB = 0;
  // Read only when asked for the idle window.
  int threads = 0;
  uint64_t idleSwitches = 0;
};

Figures Measure(int peers, bool idle) {
  Figures f;
  f.peers = peers;
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto devd = DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "",
                                 {"--generate", std::to_string(peers)});
  if (!devd.ok()) {
    f.why = devd.error().Text();
    return f;
  }
  const Clock::time_point start = Clock::now();
  auto gui = GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"});
  if (!gui.ok()) {
    f.why = gui.error().Text();
    return f;
  }
  auto item = (*gui)->WaitForItem(60s);
  if (!item.ok()) {
    f.why = item.error().Text();
    return f;
  }
  const std::string devices = lang::Text("Network Devices");
  size_t shown = 0;
  Clock::time_point full;
  bool done = Eventually(
      [&] {
        auto m = desktop_session::MenuLayout(*item);
        if (!m.ok()) return false;
        shown = ShownCount(*m, devices);
        full = Clock::now();
        if (shown != static_cast<size_t>(peers)) return false;
        f.fullCPUSeconds = CPUSeconds((*gui)->proc().pid());
        return true;
      },
      120s);
  if (!done) {
    f.why = base::Sprintf("the menu showed %d of %d devices after 120 s; log:\n%s", shown, peers,
                          Tail((*gui)->proc().Err(), 10));
    return f;
  }
  f.fullSeconds = std::chrono::duration<double>(full - start).count();

  std::this_thread::sleep_for(kSettle);
  const pid_t pid = (*gui)->proc().pid();
  auto before = ReadProcessFigures(pid);
  if (idle && before.ok()) std::this_thread::sleep_for(kIdleWindow);
  auto after = idle && before.ok() ? ReadProcessFigures(pid) : before;
  if (!before.ok() || !after.ok()) {
    f.why = (!before.ok() ? before.error() : after.error()).Text();
    return f;
  }
  f.threads = std::max(before->threads, after->threads);
  f.idleSwitches = SwitchesBetween(*before, *after);
  f.rssMiB = static_cast<double>(after->rssKiB) / 1024;
  f.ok = true;
  (*gui)->proc().Signal(SIGTERM);
  (void)(*gui)->proc().Wait(10s);
  return f;
}

// All starts of one network size.
struct Size {
  int peers = 0;
  std::vector<Figures> starts;  // the last one with the idle window

  bool ok() const {
    return !starts.empty() && std::all_of(starts.begin(), starts.end(), [](auto& f) { return f.ok; });
  }
  // The median over the starts of one figure, or missing if a start failed.
  bench::Figure Median(double Figures::*field, std::string basis) const {
    if (!ok()) return bench::Figure::Missing("not measured, see above");
    std::vector<double> v;
    for (const Figures& f : starts) v.push_back(f.*field);
    return bench::Figure::Of(std::move(v), basis + ", over starts");
  }
  // A figure of the last start.
  bench::Figure Last(double value, std::string basis) const {
    return ok() ? bench::Figure::Exact(value, std::move(basis))
                : bench::Figure::Missing("not measured, see above");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int starts = 3;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--starts=", 0) == 0) {
      starts = std::max(1, std::atoi(arg.c_str() + 9));
      continue;
    }
    if (arg.rfind("--", 0) == 0) continue;  // flags of the other benchmarks
    int n = std::atoi(argv[i]);
    if (n > 0) sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {1000, 5000};

  std::vector<Size> all;
  std::printf("%8s %6s %12s %8s %10s %8s %14s\n", "peers", "start", "full list s", "(cpu s)",
              "RSS MiB",
              "threads", "idle switches");
  for (int n : sizes) {
    Size size{n, {}};
    for (int k = 1; k <= starts; k++) {
      // Every start on a desktop of its own, as at a login: in one desktop,
      // the host answered the menu of a later start seconds after the
      // program had finished with it, every process idle meanwhile.
      desktop_session::DesktopSession session(
          {.tray = desktop_session::Tray::kStatusNotifier, .notifications = true});
      if (base::Error err = session.Start()) {
        std::fprintf(stderr, "the virtual desktop did not start: %s\n", err.Text().c_str());
        return 1;
      }
      Figures f = Measure(n, k == starts);
      if (!f.ok) {
        std::printf("%8d %6d failed: %s\n", n, k, f.why.c_str());
        size.starts.push_back(std::move(f));
        break;
      }
      std::printf("%8d %6d %12.2f %8.2f %10.1f", n, k, f.fullSeconds, f.fullCPUSeconds, f.rssMiB);
      if (k == starts) {
        std::printf(" %8d %14llu", f.threads, static_cast<unsigned long long>(f.idleSwitches));
      }
      std::printf("\n");
      std::fflush(stdout);
      size.starts.push_back(std::move(f));
    }
    all.push_back(std::move(size));
  }

  // The targets by network size; sizes without one are shown above only.
  for (const Size& s : all) {
    std::string tag = std::to_string(s.peers);
    const Figures& last = s.starts.back();
    bench::Goal("threads-" + tag, s.Last(last.threads, "threads"), "<=", 40);
    bench::Goal("idle-switches-per-10s-" + tag,
                s.Last(static_cast<double>(last.idleSwitches), "context switches in 10 s idle"),
                "<=", 10);
    if (s.peers == 1000 || s.peers == 5000) {
      bench::Goal("rss-mib-" + tag, s.Median(&Figures::rssMiB, "MiB resident"), "<=",
                  s.peers == 1000 ? 60 : 120);
      bench::Goal("full-device-list-s-" + tag, s.Median(&Figures::fullSeconds, "s from the start"),
                  "<=", s.peers == 1000 ? 1.5 : 3);
    }
  }
  return lm::bench::ExitStatus();
}
