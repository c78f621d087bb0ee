// Notifications per second through the daemon link: frames written with
// WriteMsg and read with ReadMsg through a BufferedReader (as a receive loop
// reads them) over a Unix socket pair, a writer thread and the reading
// benchmark thread; then also handed to BackendClient.GotNotifyMsg (decoding
// and the version check). The baseline is a plain write and read of
// the same frame bytes over the same kind of socket: one write call for the
// whole frame, and reads of exactly its size into a buffer kept across frames.
//
//   bench_ipn [--benchmark_...]
//
// Two notifications: a small one (a state change with the preferences) and
// one carrying a synthetic 5,000-peer network map. Ratios use the fastest of
// the repetitions; a ratio is the framing's rate over the baseline's rate.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "ipn/ipn.h"
#include "netmap_gen.h"

namespace {

using namespace lm;

struct Payload {
  std::string name;
  std::string body;   // the notification's JSON
  std::string frame;  // length and body
};

std::vector<Payload>& Payloads() {
  static std::vector<Payload> p;
  return p;
}

Payload Make(std::string name, const ipn::Notify& n) {
  Payload p{std::move(name), *base::Marshal(n), {}};
  uint32_t len = static_cast<uint32_t>(p.body.size());
  p.frame = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
             static_cast<char>(len >> 24)};
  p.frame += p.body;
  return p;
}

std::pair<safesocket::ConnPtr, safesocket::ConnPtr> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_shared<safesocket::Conn>(fds[0]), std::make_shared<safesocket::Conn>(fds[1])};
}

enum class Mode { kPlain, kFraming, kDecode };

void BM_Link(benchmark::State& state, const Payload* p, Mode mode) {
  auto [w, r] = SocketPair();
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::jthread writer([w = w, p, mode, n] {
    for (int64_t i = 0; i < n; i++) {
      if (mode == Mode::kPlain) {
        if (!w->Write(p->frame).ok()) return;
      } else if (ipn::WriteMsg(*w, p->body)) {
        return;
      }
    }
  });

  std::string buf(p->frame.size(), '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  ipn::BufferedReader in(r);
  int64_t delivered = 0;
  ipn::BackendClient bc({}, nullptr);
  bc.SetNotifyCallback([&](ipn::Notify note) {
    benchmark::DoNotOptimize(note.State);
    delivered++;
  });
  for (auto _ : state) {
    if (mode == Mode::kPlain) {
      if (base::Error err = r->ReadFull(bytes)) {
        state.SkipWithError(err.Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(buf.data());
    } else {
      base::Result<std::string> body = ipn::ReadMsg(in);
      if (!body.ok()) {
        state.SkipWithError(body.error().Text().c_str());
        break;
      }
      if (mode == Mode::kDecode) bc.GotNotifyMsg(*body);
      benchmark::DoNotOptimize(body->data());
    }
  }
  if (mode == Mode::kDecode && delivered != state.iterations()) {
    state.SkipWithError("notifications were lost");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p->frame.size()));
  r->Close();
  w->Close();
}

// Keeps the fastest time per iteration of each benchmark (over repetitions).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double t = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, fresh] = best_.emplace(run.run_name.function_name, t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per notification, 0 when the benchmark did not run.
  double Best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

void goal(const std::string& name, bool have, double measured, const char* op, double target,
          bool met) {
  if (!have) {
    std::printf("goal %s: n/a (target %s %.2f) MISSED\n", name.c_str(), op, target);
    return;
  }
  std::printf("goal %s: %.3f (target %s %.2f) %s\n", name.c_str(), measured, op, target,
              met ? "met" : "MISSED");
}

std::string Tag(const Payload& p) {
  std::string t = p.name;
  std::replace(t.begin(), t.end(), ' ', '_');
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  ipn::Notify small;
  small.Version = ipn::ipcVersion();
  small.State = ipn::State::kRunning;
  small.Prefs = ipn::NewPrefs();
  small.Prefs->WantRunning = true;
  small.Prefs->Hostname = "workstation";
  Payloads().push_back(Make("small", small));

  ipn::Notify big;
  big.Version = ipn::ipcVersion();
  big.NetMap = std::make_shared<types::netmap::NetworkMap>(bench::SyntheticNetworkMap(5000));
  Payloads().push_back(Make("5000 peers", big));
  for (const Payload& p : Payloads()) {
    if (p.body.size() > ipn::kMaxMessageSize) {
      std::fprintf(stderr, "bench_ipn: the %s notification (%zu bytes) exceeds the frame bound\n",
                   p.name.c_str(), p.body.size());
      return 2;
    }
  }

  for (const Payload& p : Payloads()) {
    for (auto [kind, mode] :
         {std::pair{"plain", Mode::kPlain}, std::pair{"framing", Mode::kFraming},
          std::pair{"framing+decode", Mode::kDecode}}) {
      benchmark::RegisterBenchmark((std::string(kind) + "/" + Tag(p)).c_str(), BM_Link, &p, mode)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond)
          ->Repetitions(5);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  std::printf("\n%-12s %12s %14s %14s %14s %10s %10s\n", "notification", "frame bytes", "plain /s",
              "framing /s", "+decode /s", "framing", "decode");
  std::printf("%-12s %12s %14s %14s %14s %10s %10s\n", "", "", "", "", "", "vs plain", "share");
  struct Figures {
    bool have;
    double framing_ratio, decode_share;
  };
  std::vector<Figures> figs;
  for (const Payload& p : Payloads()) {
    double plain = rep.Best("plain/" + Tag(p)), framing = rep.Best("framing/" + Tag(p)),
           decode = rep.Best("framing+decode/" + Tag(p));
    Figures f{plain > 0 && framing > 0 && decode > 0, 0, 0};
    if (f.have) {
      f.framing_ratio = plain / framing;             // rate of framing over rate of plain
      f.decode_share = (decode - framing) / decode;  // of the time per delivered notification
      std::printf("%-12s %12zu %14.0f %14.0f %14.0f %10.2f %9.0f%%\n", p.name.c_str(),
                  p.frame.size(), 1 / plain, 1 / framing, 1 / decode, f.framing_ratio,
                  100 * f.decode_share);
    }
    figs.push_back(f);
  }
  std::printf("\n");
  for (size_t i = 0; i < Payloads().size(); i++) {
    const Figures& f = figs[i];
    goal("framing-vs-plain-" + Tag(Payloads()[i]), f.have, f.framing_ratio, ">=", 0.8,
         f.framing_ratio >= 0.8);
  }
  return 0;
}
