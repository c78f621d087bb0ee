// The cost of applying a 5,000-peer network map to the status menu, against
// decoding the same map from its JSON form.
//
//   Decode           decoding the map's JSON into a new record (the baseline)
//   TrayFirst        UpdateNetworkMap on a fresh menu: every device and exit
//                    node gets its item and its listener
//   TrayUnchanged    UpdateNetworkMap again with the same map
//
// The menu runs on the memory bridge. Goal: an unchanged map costs the tray no
// more than decoding it does (ratio <= 1).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json_read.h"
#include "cmd/larkmesh-gui/tray_service.h"
#include "desktop/desktop.h"
#include "ipn/ipn.h"
#include "netmap_gen.h"
#include "tray/tray.h"
#include "types/netmap/netmap.h"

namespace {

namespace base = lm::base;
namespace gui = lm::cmd::larkmesh_gui;
namespace netmap = lm::types::netmap;

constexpr int kPeers = 5000;

const netmap::NetworkMap& TheMap() {
  static const netmap::NetworkMap* nm =
      new netmap::NetworkMap(lm::bench::SyntheticNetworkMap(kPeers));
  return *nm;
}

const std::string& TheJSON() {
  static const std::string* json = [] {
    base::Result<std::string> r = netmap::Marshal(TheMap());
    if (!r.ok()) {
      std::fprintf(stderr, "marshal: %s\n", r.error().Text().c_str());
      std::abort();
    }
    return new std::string(std::move(*r));
  }();
  return *json;
}

// A status menu running on the memory bridge, as the controller runs it.
class RunningTray {
 public:
  RunningTray() {
    gui::TrayDeps deps;
    deps.facility = &facility_;
    deps.desktop = &desk_;
    deps.hasLaunched = [] { return false; };
    lm::ipn::Prefs prefs = lm::ipn::NewPrefs();
    prefs.WantRunning = true;
    tray_ = gui::newTray(prefs, deps);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    base::Chan<base::Unit> ready(0);
    runner_ = std::thread([this, ctx = ctx, ready] { tray_->Run(ctx, ready); });
    (void)ready.Recv();
    tray_->SocketConnected(true);
    tray_->UpdateState(lm::ipn::State::kRunning);
  }
  ~RunningTray() {
    cancel_();
    runner_.join();
    tray_.reset();
  }
  gui::trayService& tray() { return *tray_; }

 private:
  std::shared_ptr<lm::tray::MemoryBridge> bridge_ = std::make_shared<lm::tray::MemoryBridge>();
  lm::tray::Facility facility_{bridge_};
  lm::desktop::Recorder desk_;
  std::unique_ptr<gui::trayService> tray_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

void BM_Decode(benchmark::State& state) {
  const std::string& json = TheJSON();
  base::JsonParser parser;
  for (auto _ : state) {
    auto nm = std::make_unique<netmap::NetworkMap>();
    base::Error err = netmap::Unmarshal(json, *nm, &parser);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(nm.get());
    state.PauseTiming();
    nm.reset();
    state.ResumeTiming();
  }
}

void BM_TrayFirst(benchmark::State& state) {
  const netmap::NetworkMap& nm = TheMap();
  for (auto _ : state) {
    state.PauseTiming();
    auto tray = std::make_unique<RunningTray>();
    state.ResumeTiming();
    tray->tray().UpdateNetworkMap(nm);
    state.PauseTiming();
    tray.reset();
    state.ResumeTiming();
  }
}

void BM_TrayUnchanged(benchmark::State& state) {
  const netmap::NetworkMap& nm = TheMap();
  RunningTray tray;
  tray.tray().UpdateNetworkMap(nm);
  for (auto _ : state) tray.tray().UpdateNetworkMap(nm);
}

BENCHMARK(BM_Decode)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TrayFirst)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TrayUnchanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median wall time per iteration of each benchmark as it is reported.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        ms[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  TheJSON();  // built before any timing
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  auto& ms = rep.ms;
  bool have = ms.count("BM_Decode") && ms.count("BM_TrayFirst") && ms.count("BM_TrayUnchanged");
  double base = have ? ms["BM_Decode"] : 1;
  std::printf("\n%d-peer map (%zu bytes of JSON), as a ratio to decoding it (%.2f ms):\n", kPeers,
              TheJSON().size(), base);
  for (const char* name : {"BM_TrayFirst", "BM_TrayUnchanged"}) {
    if (ms.count(name)) {
      std::printf("  %-14s %8.2f ms  %.3f\n", name + 3, ms[name], ms[name] / base);
    }
  }
  double unchanged = have ? ms["BM_TrayUnchanged"] / base : 0;
  if (have) {
    std::printf("goal tray_unchanged_map_vs_decode: %.3f (target <= 1.00) %s\n", unchanged,
                unchanged <= 1.0 ? "met" : "MISSED");
  } else {
    std::printf("goal tray_unchanged_map_vs_decode: n/a (target <= 1.00) MISSED\n");
  }
  return 0;
}
