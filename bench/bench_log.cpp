// The cost of the rate-limited log path against formatting the line alone.
//
//   Sprintf      formatting a typical line into a new string (the baseline)
//   Sink         the discarding sink alone: the same line formatted into a reused buffer
//   Dropped      a limited call whose format is held back
//   Passing      a limited call that passes to the sink
//
// Goals: a dropped call costs less than half the baseline (limiting must save
// work); a passing call adds at most 30% to it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <string>

#include "base/fmt.h"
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

BENCHMARK(BM_Sprintf)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sink)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Dropped)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Passing)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per iteration of each benchmark as it is reported.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

void goal(const char* name, bool have, double measured, const char* op, double target, bool met) {
  if (!have) {
    std::printf("goal %s: n/a (target %s %.2f) MISSED\n", name, op, target);
    return;
  }
  std::printf("goal %s: %.3f (target %s %.2f) %s\n", name, measured, op, target,
              met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("LM_DEBUG_LOG_RATE");  // limiting must be on
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  auto& ns = rep.ns;
  bool have = ns.count("BM_Sprintf") && ns.count("BM_Dropped") && ns.count("BM_Passing");
  double base = have ? ns["BM_Sprintf"] : 1;
  std::printf("\nper call, as a ratio to formatting the line with Sprintf (%.1f ns):\n", base);
  for (const char* name : {"BM_Sink", "BM_Dropped", "BM_Passing"}) {
    if (ns.count(name))
      std::printf("  %-11s %6.1f ns  %.3f\n", name + 3, ns[name], ns[name] / base);
  }
  double dropped = have ? ns["BM_Dropped"] / base : 0;
  double overhead = have ? ns["BM_Passing"] / base - 1 : 0;
  goal("dropped-call", have, dropped, "<", 0.5, dropped < 0.5);
  goal("passing-call-overhead", have, overhead, "<=", 0.30, overhead <= 0.30);
  return 0;
}
