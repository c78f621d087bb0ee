// The cost of the rate-limited log path against formatting the line alone.
//
//   Sprintf      formatting a typical line into a new string (the baseline)
//   Sink         the discarding sink alone: the same line formatted into a reused buffer
//   Dropped      a limited call whose format is held back
//   Passing      a limited call that passes to the sink
//
// Goals: a dropped call costs less than half the baseline (limiting must save
// work); a passing call adds at most 30% to it. The goal figures come from
// interleaved rounds of all four on the thread's CPU clock (ratio.h); the
// Google Benchmark lines above them are the per-call figures of each alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "base/fmt.h"
#include "ratio.h"
#include "types/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace logger = lm::types::logger;
namespace base = lm::base;

constexpr std::string_view kFormat =
    "netmap: peer %s (%v) endpoints changed to %q after %d tries in %v";
const std::string kPeer = "node-7f3a9c";
const std::string kAddr = "100.64.0.12";
const std::string kEndpoints = "192.168.1.5:41641 203.0.113.7:41641";
constexpr int kTries = 3;
constexpr auto kTook = 1500ms;

// The sink the real logger would be: the line is formatted, then thrown away.
logger::Logf discardingSink() {
  auto buf = std::make_shared<std::string>();
  return logger::Logf([buf](std::string_view format, base::Args args) {
    buf->clear();
    base::Appendf(*buf, format, args);
    benchmark::DoNotOptimize(buf->data());
  });
}

logger::Time wallClock() {
  return std::chrono::system_clock::now();
}

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = base::Sprintf(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);
    benchmark::DoNotOptimize(line);
  }
}

void BM_Sink(benchmark::State& state) {
  logger::Logf sink = discardingSink();
  for (auto _ : state) sink(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);
}

void BM_Dropped(benchmark::State& state) {
  // One line passes and warns; every later one is held back for an hour.
  logger::Logf logf = logger::RateLimitedFnWithClock(discardingSink(), 1h, 1, 100, wallClock);
  logf(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);
  for (auto _ : state) logf(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);
}

void BM_Passing(benchmark::State& state) {
  // A bucket too deep to empty within the run.
  logger::Logf logf = logger::RateLimitedFnWithClock(discardingSink(), 1h, INT_MAX, 100, wallClock);
  for (auto _ : state) logf(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);
}

BENCHMARK(BM_Sprintf);
BENCHMARK(BM_Sink);
BENCHMARK(BM_Dropped);
BENCHMARK(BM_Passing);

// A work that makes n calls of fn with the typical line.
template <typename Fn>
lm::bench::Work Calls(std::string name, Fn fn) {
  return {std::move(name), [fn](int64_t n) mutable {
            for (int64_t i = 0; i < n; i++) fn();
          }};
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("LM_DEBUG_LOG_RATE");  // limiting must be on
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The goals: every call variant against Sprintf, in interleaved rounds.
  logger::Logf sink = discardingSink();
  logger::Logf dropped = logger::RateLimitedFnWithClock(discardingSink(), 1h, 1, 100, wallClock);
  dropped(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);  // the one line that passes
  logger::Logf passing =
      logger::RateLimitedFnWithClock(discardingSink(), 1h, INT_MAX, 100, wallClock);
  lm::bench::Rounds r = lm::bench::Interleave({
      Calls("Sprintf",
            [] {
              std::string line = base::Sprintf(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook);
              benchmark::DoNotOptimize(line);
            }),
      Calls("Sink", [&] { sink(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook); }),
      Calls("Dropped", [&] { dropped(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook); }),
      Calls("Passing", [&] { passing(kFormat, kPeer, kAddr, kEndpoints, kTries, kTook); }),
  }, [] {
    // Calls of a few hundred nanoseconds: more and longer rounds steady the median.
    lm::bench::Options o;
    o.rounds = 31;
    o.min_round_seconds = 0.05;
    return o;
  }());

  std::printf("\nper call (%s, median of %d rounds), as a ratio to formatting the line with "
              "Sprintf (%.1f ns):\n",
              std::string(r.basis()).c_str(), r.Time(0).rounds, r.Time(0).value * 1e9);
  for (size_t i = 1; i < r.size(); i++) {
    lm::bench::Figure ratio = r.Ratio(i, 0);
    std::printf("  %-9s %6.1f ns  %.3f (rounds %.3f..%.3f)\n", r.name(i).c_str(),
                r.Time(i).value * 1e9, ratio.value, ratio.low, ratio.high);
  }
  std::printf("\n");
  lm::bench::Goal("dropped-call", r.Ratio(2, 0), "<", 0.5);
  lm::bench::Goal("passing-call-overhead", r.Ratio(3, 0).Map([](double x) { return x - 1; }), "<=",
                  0.30);
  return lm::bench::ExitStatus();
}
