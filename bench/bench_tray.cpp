// The cost of applying a 5,000-peer network map to the status menu, against
// decoding the same map from its JSON form.
//
//   Decode           decoding the map's JSON into a new record (the baseline)
//   TrayFirst        UpdateNetworkMap on a fresh menu: every device and exit
//                    node gets its item, all handed over in one batch
//   TrayUnchanged    UpdateNetworkMap again with the same map
//   ControllerNotify one notification carrying the map through the whole
//                    controller: the frame read from the daemon socket, the
//                    notification decoded, handed to the controller's loop,
//                    applied to the menu and published on the event bus
//
// The menu runs on the memory bridge. Goals, each measured against decoding in
// interleaved rounds on the thread's CPU clock (ratio.h): the first map on a
// fresh menu costs at most twice what decoding it does, an unchanged map no
// more than decoding it.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json_read.h"
#include "cmd/larkmesh-gui/app.h"
#include "cmd/larkmesh-gui/tray_service.h"
#include "desktop/desktop.h"
#include "ipn/ipn.h"
#include "netmap_gen.h"
#include "ratio.h"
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

// The controller with the memory tray, connected to this benchmark through a
// socket pair that plays the daemon's side.
class RunningController {
 public:
  RunningController() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    daemon_ = std::make_shared<lm::safesocket::Conn>(sv[0]);
    auto appSide = std::make_shared<lm::safesocket::Conn>(sv[1]);
    auto store = lm::ipn::store::New({}, "mem:bench");
    gui::AppConfig cfg;
    cfg.logf = [](std::string_view, base::Args) {};
    cfg.store = *store;
    cfg.facility = &facility_;
    cfg.desktop = &desk_;
    cfg.args = {"larkmesh-gui", "-startup"};
    cfg.fifo.dir = "/tmp/";
    cfg.handle_signals = false;
    cfg.connect = [appSide]() -> base::Result<lm::safesocket::ConnPtr> { return appSide; };
    cfg.exit = [](int) {};
    app_ = std::make_unique<gui::App>(std::move(cfg));
    (void)app_->Subscribe(gui::kNotificationTopic, [this](const gui::AppEventNotify& ev) {
      if (!ev.Notify.NetMap) return;
      std::lock_guard lock(mu_);
      published_++;
      cv_.notify_all();
    });
    main_ = std::thread([this] { (void)app_->Start(); });
    // The Start command arrives once the controller runs.
    if (!lm::ipn::ReadMsg(*daemon_).ok()) std::abort();
  }
  ~RunningController() {
    daemon_->Close();
    facility_.Quit();
    main_.join();
    app_.reset();
  }
  // Sends one frame and waits until the controller has published it.
  void Deliver(const std::string& body) {
    int64_t want;
    {
      std::lock_guard lock(mu_);
      want = published_ + 1;
    }
    if (lm::ipn::WriteMsg(*daemon_, body)) std::abort();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return published_ >= want; });
  }

 private:
  std::shared_ptr<lm::tray::MemoryBridge> bridge_ = std::make_shared<lm::tray::MemoryBridge>();
  lm::tray::Facility facility_{bridge_};
  lm::desktop::Recorder desk_;
  lm::safesocket::ConnPtr daemon_;
  std::unique_ptr<gui::App> app_;
  std::thread main_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t published_ = 0;
};

// The notification a daemon sends with the map: {"Version":...,"NetMap":{...}}.
const std::string& TheNotifyFrame() {
  static const std::string* body = [] {
    lm::ipn::Notify n;
    n.Version = std::string(lm::ipn::ipcVersion());
    n.NetMap = std::make_shared<netmap::NetworkMap>(TheMap());
    base::Result<std::string> r = base::Marshal(n);
    if (!r.ok()) std::abort();
    return new std::string(std::move(*r));
  }();
  return *body;
}

void BM_ControllerNotify(benchmark::State& state) {
  RunningController c;
  const std::string& body = TheNotifyFrame();
  c.Deliver(body);  // the first map fills the menu
  for (auto _ : state) c.Deliver(body);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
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
BENCHMARK(BM_ControllerNotify)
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
  TheNotifyFrame();
  // The controllers' own lines ("app exit") would break up the report.
  lm::types::logger::Std().SetOutput([](std::string_view) { return base::Error{}; });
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
  for (const char* name : {"BM_TrayFirst", "BM_TrayUnchanged", "BM_ControllerNotify"}) {
    if (ms.count(name)) {
      std::printf("  %-16s %8.2f ms  %.3f\n", name + 3, ms[name], ms[name] / base);
    }
  }

  // The goals: decoding, the first map on a fresh menu and the unchanged map
  // in interleaved rounds, on the thread's CPU clock (the menu is updated on
  // the calling thread; the memory bridge makes the changes there too).
  base::JsonParser parser;
  RunningTray tray;
  tray.tray().UpdateNetworkMap(TheMap());
  lm::bench::Rounds r = lm::bench::Interleave({
      {"decode",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++) {
           auto nm = std::make_unique<netmap::NetworkMap>();
           if (netmap::Unmarshal(TheJSON(), *nm, &parser)) std::abort();
           benchmark::DoNotOptimize(nm.get());
           lm::bench::Untimed destroying;
           nm.reset();
         }
       }},
      {"tray unchanged",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++) tray.tray().UpdateNetworkMap(TheMap());
       }},
      {"tray first",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++) {
           std::unique_ptr<RunningTray> fresh;
           {
             lm::bench::Untimed starting;
             fresh = std::make_unique<RunningTray>();
           }
           fresh->tray().UpdateNetworkMap(TheMap());
           lm::bench::Untimed ending;
           fresh.reset();
         }
       }},
  });
  std::printf("\n");
  lm::bench::Goal("tray_first_map_vs_decode", r.Ratio(2, 0), "<=", 2.0);
  lm::bench::Goal("tray_unchanged_map_vs_decode", r.Ratio(1, 0), "<=", 1.0);
  return lm::bench::ExitStatus();
}
