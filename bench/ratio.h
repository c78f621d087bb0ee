// Ratio goals whose figures hold still from one run to the next.
//
// A goal compares a subject with a baseline measured in the same process, in
// interleaved rounds: every round runs each work once, one after the other
// (A, B, A, B, ...; the order rotates from round to round so that neither
// always runs first), so that both see the same moment of a shared machine.
// Each work is first calibrated to a repetition count that makes one run of it
// last at least `min_round_seconds` (far above the clock's resolution); the
// first `warmup` rounds are thrown away. A figure is the median over the
// counted rounds of the per-round ratio, printed with its lowest and highest
// round beside it.
//
//   lm::bench::Rounds r = lm::bench::Interleave({
//       {"baseline", [&](int64_t n) { for (int64_t i = 0; i < n; i++) Baseline(); }},
//       {"subject", [&](int64_t n) { for (int64_t i = 0; i < n; i++) Subject(); }},
//   });
//   lm::bench::Goal("subject-vs-baseline", r.Ratio(1, 0), "<=", 1.2);
//
// Clocks: the calling thread's CPU time for work done on the calling thread
// (steady while other programs share the CPU); the process's CPU time where
// the work is spread over threads of this process that hand it to each other
// (the time they wait for each other is not the work's cost, and how the
// scheduler places them swings wall time); wall time where waiting is part of
// the work (other processes, the network). The clock is named in
// the goal line, with the machine's load average at the end of the rounds: a
// wall-time figure taken while other programs wanted more than the machine's
// CPUs says little.
//
// A run that failed (a process that crashed, an answer that never came) is no
// measurement: the work calls Failed(why) inside its run, and every figure of
// that work (its time, and ratios it takes part in) is missing, with the
// first reason, however the other rounds went.
//
// A program's exit status: ExitStatus() is 1 once any goal of the process was
// missed (or could not be measured), so that scripts can act on it.
//
// Threading: a Rounds is measured and read on one thread; the works run on the
// calling thread (they may start threads of their own and must join them;
// Failed is called on the calling thread). Goal lines go to stdout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::bench {

enum class Clock {
  kThreadCPU,   // CLOCK_THREAD_CPUTIME_ID of the calling thread
  kProcessCPU,  // CLOCK_PROCESS_CPUTIME_ID: every thread of the process
  kWall,        // CLOCK_MONOTONIC
};

// The clock's name as goal lines print it: "thread CPU time", "process CPU
// time", "wall time".
std::string_view ClockName(Clock c);

struct Options {
  Clock clock = Clock::kThreadCPU;
  int rounds = 15;  // counted rounds; fewer than 5 are raised to 5
  int warmup = 2;   // rounds run first and discarded
  // Each work's run in a round lasts at least this long; raised to 10,000
  // ticks of the clock where its resolution is coarse.
  double min_round_seconds = 0.02;
  // For tests: replaces the clock (seconds, any origin). Empty: `clock`.
  std::function<double()> now;
};

// One thing to measure: run(n) performs the operation n times.
struct Work {
  std::string name;
  std::function<void(int64_t n)> run;
};

// While one lives inside a Work's run, the time passes uncounted (setting up
// or destroying what an operation needs). Costs two clock reads.
class Untimed {
 public:
  Untimed();
  ~Untimed();
  Untimed(const Untimed&) = delete;
  Untimed& operator=(const Untimed&) = delete;

 private:
  double start_;
};

// A figure from the counted rounds: the median and the lowest and highest
// round. `rounds` is 0 for a figure that was counted, not timed (Exact), and
// `measured` false for one that could not be taken (Missing).
struct Figure {
  double value = 0;
  double low = 0;
  double high = 0;
  int rounds = 0;
  std::string basis;  // "thread CPU time", "wall time", or what an exact figure counts
  bool measured = true;

  static Figure Exact(double v, std::string basis);
  static Figure Missing(std::string why);
  // The median and extremes of per-round values.
  static Figure Of(std::vector<double> per_round, std::string basis);

  // f applied to the figure; f must be monotonic (rising or falling), so that
  // f of the median is the median of f.
  Figure Map(const std::function<double(double)>& f) const;
};

// The first figure with the lowest value (higher_is_better) or the highest
// value (otherwise): the worst of several inputs. Missing figures win.
Figure Worst(const std::vector<Figure>& figures, bool higher_is_better);

// Inside a Work's run: this run failed, for the reason given. Outside a
// measured run it does nothing.
void Failed(std::string why);

// Seconds per operation of each work in each counted round.
class Rounds {
 public:
  // basis: how the rounds were timed, as goal lines print it. failures: per
  // work, the first reason one of its runs failed ("" when none did; absent:
  // none did).
  Rounds(std::vector<std::string> names, std::vector<std::vector<double>> per_op,
         std::string basis, std::vector<std::string> failures = {});

  size_t size() const { return names_.size(); }
  const std::string& name(size_t work) const { return names_[work]; }
  const std::vector<double>& PerOp(size_t work) const { return per_op_[work]; }
  // Seconds per operation of one work: the median over the rounds; missing
  // when a run of it failed.
  Figure Time(size_t work) const;
  // Per round, time per operation of `num` over that of `den`; missing when a
  // run of either failed.
  Figure Ratio(size_t num, size_t den) const;
  // Why a run of the work failed: "" when none did.
  const std::string& Failure(size_t work) const;
  // The clock, and for real clocks the machine's load while measuring:
  // "thread CPU time, load 1.2 on 2 CPUs".
  const std::string& basis() const { return basis_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<double>> per_op_;  // [work][round]
  std::string basis_;
  std::vector<std::string> failures_;  // [work]
};

// Calibrates each work, then runs opts.warmup + opts.rounds interleaved rounds.
Rounds Interleave(const std::vector<Work>& works, const Options& opts = {});

// Prints "goal <name>: <value> (target <op> <target>) <met|MISSED>" and, after
// it, the spread in parentheses: "(rounds LOW..HIGH, median of N, <clock>)".
// op is one of "<", "<=", ">", ">="; returns whether the goal is met. A missing
// figure prints "n/a" and is missed.
bool Goal(std::string_view name, const Figure& f, std::string_view op, double target);

// The goal line Goal prints, without its newline.
std::string GoalLine(std::string_view name, const Figure& f, std::string_view op, double target);

// The program's exit status as its goals decide it: 0 while every goal so far
// was met, 1 once one was missed.
int ExitStatus();

}  // namespace lm::bench
