// The tray process's footprint with a large network, measured on the real
// programs: larkmesh-gui (this build) on a virtual desktop with a
// StatusNotifierItem host (the real indicator bridge), against larkmesh-devd
// serving a generated network of N peers (--generate N).
//
// For each N: the time from the start of larkmesh-gui until its exported menu
// (read over D-Bus, as the host reads it) lists all N devices; then, after the
// host has settled, the process's threads, resident memory and the context
// switches of all its threads over an idle window of ten seconds.
//
//   bench_footprint [N...]          (default: 1000 5000)
//
// Ends with one goal line per figure and network size.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Figures {
  int peers = 0;
  bool ok = false;
  std::string why;  // when not ok
  double fullSeconds = 0;
  int threads = 0;
  uint64_t idleSwitches = 0;
  double rssMiB = 0;
};

Figures Measure(int peers) {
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
        return shown == static_cast<size_t>(peers);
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
  std::this_thread::sleep_for(kIdleWindow);
  auto after = ReadProcessFigures(pid);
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

// A figure of one network size, or the reason it could not be taken.
bench::Figure Of(const Figures& f, double value, std::string basis) {
  return f.ok ? bench::Figure::Exact(value, std::move(basis)) : bench::Figure::Missing("not measured, see above");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]).rfind("--", 0) == 0) continue;  // flags of the other benchmarks
    int n = std::atoi(argv[i]);
    if (n > 0) sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {1000, 5000};

  desktop_session::DesktopSession session(
      {.tray = desktop_session::Tray::kStatusNotifier, .notifications = true});
  if (base::Error err = session.Start()) {
    std::fprintf(stderr, "the virtual desktop did not start: %s\n", err.Text().c_str());
    return 1;
  }

  std::vector<Figures> all;
  std::printf("%8s %12s %8s %14s %10s\n", "peers", "full list s", "threads", "idle switches",
              "RSS MiB");
  for (int n : sizes) {
    Figures f = Measure(n);
    if (f.ok) {
      std::printf("%8d %12.2f %8d %14llu %10.1f\n", n, f.fullSeconds, f.threads,
                  static_cast<unsigned long long>(f.idleSwitches), f.rssMiB);
    } else {
      std::printf("%8d failed: %s\n", n, f.why.c_str());
    }
    std::fflush(stdout);
    all.push_back(std::move(f));
  }

  // The targets by network size; sizes without one are shown above only.
  for (const Figures& f : all) {
    std::string tag = std::to_string(f.peers);
    bench::Goal("threads-" + tag, Of(f, f.threads, "threads"), "<=", 40);
    bench::Goal("idle-switches-per-10s-" + tag,
                Of(f, static_cast<double>(f.idleSwitches), "context switches in 10 s idle"),
                "<=", 10);
    if (f.peers == 1000 || f.peers == 5000) {
      bench::Goal("rss-mib-" + tag, Of(f, f.rssMiB, "MiB resident"), "<=",
                  f.peers == 1000 ? 60 : 120);
      bench::Goal("full-device-list-s-" + tag, Of(f, f.fullSeconds, "s from the start"), "<=",
                  f.peers == 1000 ? 1.5 : 3);
    }
  }
  return 0;
}
