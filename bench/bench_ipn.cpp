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
// one carrying a synthetic 5,000-peer network map. The Google Benchmark lines
// are each mode alone; the table and the goals come from the three modes
// measured in interleaved rounds (ratio.h): a goal figure is the median over
// the rounds of the framing's rate over the baseline's rate. The small
// notification is timed on the process's CPU time (both threads' work) with
// both threads on one CPU: each frame is a few system calls on either side,
// and on two CPUs how often one thread wakes the other (which depends on where
// and when the scheduler runs them) moves even their CPU time by more than the
// framing costs. The large one is timed on the wall clock on every CPU: its
// time is copying through the socket, and its CPU time swings with how often
// each side is woken.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "ipn/ipn.h"
#include "netmap_gen.h"
#include "ratio.h"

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

// One link carrying n copies of a payload: a writer thread sends them as the
// mode says, and Next reads one on the calling thread. Destroying it closes
// both ends and joins the writer.
class Link {
 public:
  Link(const Payload* p, Mode mode, int64_t n)
      : p_(p), mode_(mode), buf_(p->frame.size(), '\0'), bc_({}, nullptr) {
    auto [w, r] = SocketPair();
    w_ = w;
    r_ = r;
    in_.emplace(r_);
    bc_.SetNotifyCallback([this](ipn::Notify note) {
      benchmark::DoNotOptimize(note.State);
      delivered_++;
    });
    writer_ = std::jthread([w = w_, p, mode, n] {
      for (int64_t i = 0; i < n; i++) {
        if (mode == Mode::kPlain) {
          if (!w->Write(p->frame).ok()) return;
        } else if (ipn::WriteMsg(*w, p->body)) {
          return;
        }
      }
    });
  }
  ~Link() {
    r_->Close();
    w_->Close();
  }

  // Reads (and for kDecode delivers) the next payload.
  base::Error Next() {
    if (mode_ == Mode::kPlain) {
      auto bytes = std::span(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size());
      if (base::Error err = r_->ReadFull(bytes)) return err;
      benchmark::DoNotOptimize(buf_.data());
      return {};
    }
    base::Result<std::string> body = ipn::ReadMsg(*in_);
    if (!body.ok()) return body.error();
    if (mode_ == Mode::kDecode) {
      int64_t before = delivered_;
      bc_.GotNotifyMsg(*body);
      if (delivered_ != before + 1) return base::Errorf("the notification was not delivered");
    }
    benchmark::DoNotOptimize(body->data());
    return {};
  }

 private:
  const Payload* p_;
  Mode mode_;
  safesocket::ConnPtr w_, r_;
  std::string buf_;
  std::optional<ipn::BufferedReader> in_;
  ipn::BackendClient bc_;
  int64_t delivered_ = 0;
  std::jthread writer_;  // last: joined before the rest goes
};

void BM_Link(benchmark::State& state, const Payload* p, Mode mode) {
  Link link(p, mode, static_cast<int64_t>(state.max_iterations));
  for (auto _ : state) {
    if (base::Error err = link.Next()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p->frame.size()));
}

// While one lives, the calling thread, and the threads it starts, run on the
// first CPU it may use; the thread's CPUs are given back after.
class OneCPU {
 public:
  OneCPU() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCPU() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCPU(const OneCPU&) = delete;
  OneCPU& operator=(const OneCPU&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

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
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The goals: the three modes of each notification in interleaved rounds.
  lm::bench::Options opts;
  opts.min_round_seconds = 0.05;  // a few of the large frames, each handed over many times
  opts.rounds = 41;
  std::printf("\n%-12s %12s %14s %14s %14s %10s %10s\n", "notification", "frame bytes", "plain /s",
              "framing /s", "+decode /s", "framing", "decode");
  std::printf("%-12s %12s %14s %14s %14s %10s %10s\n", "", "", "", "", "", "vs plain", "share");
  std::vector<lm::bench::Figure> framing;
  for (const Payload& p : Payloads()) {
    auto work = [&p](std::string name, Mode mode) {
      return lm::bench::Work{std::move(name), [&p, mode](int64_t n) {
                               Link link(&p, mode, n);
                               for (int64_t i = 0; i < n; i++) {
                                 if (base::Error err = link.Next()) {
                                   std::fprintf(stderr, "bench_ipn: %s\n", err.Text().c_str());
                                   std::exit(1);
                                 }
                               }
                             }};
    };
    const bool small = p.frame.size() < 64 * 1024;
    opts.clock = small ? lm::bench::Clock::kProcessCPU : lm::bench::Clock::kWall;
    std::optional<OneCPU> pinned;
    if (small) pinned.emplace();
    lm::bench::Rounds r = lm::bench::Interleave(
        {work("plain", Mode::kPlain), work("framing", Mode::kFraming),
         work("framing+decode", Mode::kDecode)},
        opts);
    pinned.reset();
    // The rate of framing over the rate of plain; decoding's share of the
    // time per delivered notification.
    lm::bench::Figure ratio = r.Ratio(0, 1);
    if (small) ratio.basis += ", both threads on one CPU";
    double plain = r.Time(0).value, fr = r.Time(1).value, dec = r.Time(2).value;
    std::printf("%-12s %12zu %14.0f %14.0f %14.0f %10.2f %9.0f%%\n", p.name.c_str(), p.frame.size(),
                1 / plain, 1 / fr, 1 / dec, ratio.value, 100 * (dec - fr) / dec);
    framing.push_back(ratio);
  }
  std::printf("\n");
  for (size_t i = 0; i < Payloads().size(); i++) {
    lm::bench::Goal("framing-vs-plain-" + Tag(Payloads()[i]), framing[i], ">=", 0.8);
  }
  return lm::bench::ExitStatus();
}
