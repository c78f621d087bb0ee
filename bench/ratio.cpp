/*
 * Times several pieces of work against one another in interleaved rounds and checks goals against
 * the results. Interleave first grows each work's repetition count until one run lasts the minimum
 * round, then runs warmup plus at least five rounds, rotating which work goes first, and records
 * seconds per repetition. Rounds turns these into Figures: a median with its low and high, or
 * round-by-round ratios of two works. Untimed and Failed reach the run in progress through a
 * thread-local pointer set only while a run is timed, and Goal prints a line and sets a
 * process-wide flag on a miss that ExitStatus turns into 1.
 */
#include "ratio.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace lm::bench {
namespace {

clockid_t ClockId(Clock c) {
  switch (c) {
    case Clock::kThreadCPU: return CLOCK_THREAD_CPUTIME_ID;
    case Clock::kProcessCPU: return CLOCK_PROCESS_CPUTIME_ID;
    case Clock::kWall: break;
  }
  return CLOCK_MONOTONIC;
}

double Seconds(const timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes a copy to sort; an even count averages the middle two, so {1,2,3,4} gives 2.5. Needs a
// non-empty vector, which Figure::Of ensures.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The shortest run that dwarfs the clock's resolution.
double MinRoundSeconds(const Options& opts) {
  // With a 1 ns clock resolution the floor is 1e4 * 1e-9 = 10 µs, and a larger
  // opts.min_round_seconds wins; a custom clock skips the resolution check.
  double min = opts.min_round_seconds;
  if (!opts.now) {
    timespec res{};
    if (clock_getres(ClockId(opts.clock), &res) == 0) min = std::max(min, 1e4 * Seconds(res));
  }
  return min;
}

// The run being timed on this thread: its clock, the time it excludes, and
// why it failed ("" while it has not).
struct Running {
  // Points at Interleave's local clock and is valid only while a timed run is in progress.
  const std::function<double()>* now = nullptr;
  double excluded = 0;
  std::string failure;
};
// Null outside a timed run, which makes Untimed and Failed do nothing there.
thread_local Running* t_running = nullptr;

std::atomic<bool> g_missed{false};

std::string Fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// An operator other than the four listed, such as "==", throws.
bool Met(double v, std::string_view op, double target) {
  if (op == "<") return v < target;
  if (op == "<=") return v <= target;
  if (op == ">") return v > target;
  if (op == ">=") return v >= target;
  throw std::invalid_argument("bench: goal comparison \"" + std::string(op) + "\"");
}

}  // namespace

std::string_view ClockName(Clock c) {
  switch (c) {
    case Clock::kThreadCPU: return "thread CPU time";
    case Clock::kProcessCPU: return "process CPU time";
    case Clock::kWall: break;
  }
  return "wall time";
}

// Reads the run's clock at construction; the destructor adds the elapsed time to excluded, which
// timed subtracts.
Untimed::Untimed() : start_(t_running ? (*t_running->now)() : 0) {}

Untimed::~Untimed() {
  if (t_running) t_running->excluded += (*t_running->now)() - start_;
}

// Only the first reason is kept, and an empty reason becomes "failed" because an empty failure
// means none.
void Failed(std::string why) {
  if (t_running && t_running->failure.empty()) {
    t_running->failure = why.empty() ? "failed" : std::move(why);
  }
}

// rounds = 0 makes GoalLine print the basis without a range.
Figure Figure::Exact(double v, std::string basis) {
  return Figure{v, v, v, 0, std::move(basis), true};
}

Figure Figure::Missing(std::string why) {
  return Figure{0, 0, 0, 0, std::move(why), false};
}

// {3, 1, 2} gives value 2, low 1, high 3, rounds 3.
Figure Figure::Of(std::vector<double> per_round, std::string basis) {
  if (per_round.empty()) return Missing("no rounds");
  auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  Figure f{0, *lo, *hi, static_cast<int>(per_round.size()), std::move(basis), true};
  f.value = Median(std::move(per_round));
  return f;
}

// Swaps the ends when fn is decreasing: 1/x turns low 2 and high 4 into 0.25..0.5. Unmeasured
// figures pass through unchanged.
Figure Figure::Map(const std::function<double(double)>& fn) const {
  if (!measured) return *this;
  Figure f = *this;
  f.value = fn(value);
  f.low = fn(low);
  f.high = fn(high);
  if (f.low > f.high) std::swap(f.low, f.high);
  return f;
}

// The first unmeasured figure is returned at once, so one missing input makes the result missing;
// ties keep the earliest figure.
Figure Worst(const std::vector<Figure>& figures, bool higher_is_better) {
  if (figures.empty()) return Figure::Missing("no inputs");
  const Figure* worst = &figures[0];
  for (const Figure& f : figures) {
    if (!f.measured) return f;
    if (higher_is_better ? f.value < worst->value : f.value > worst->value) worst = &f;
  }
  return *worst;
}

Rounds::Rounds(std::vector<std::string> names, std::vector<std::vector<double>> per_op,
               std::string basis, std::vector<std::string> failures)
    : names_(std::move(names)),
      per_op_(std::move(per_op)),
      basis_(std::move(basis)),
      failures_(std::move(failures)) {
  // Padding ensures Failure(work) is valid for every named work even when fewer failures are
  // passed.
  failures_.resize(names_.size());
}

const std::string& Rounds::Failure(size_t work) const {
  return failures_.at(work);
}

Figure Rounds::Time(size_t work) const {
  if (!Failure(work).empty()) return Figure::Missing(names_[work] + " failed: " + Failure(work));
  return Figure::Of(per_op_.at(work), basis_);
}

// Pairs the two works round by round and skips rounds whose denominator is not positive: times
// {2,4} over {1,2} give {2,2}, median 2.
Figure Rounds::Ratio(size_t num, size_t den) const {
  for (size_t w : {num, den}) {
    if (!Failure(w).empty()) return Figure::Missing(names_[w] + " failed: " + Failure(w));
  }
  const std::vector<double>& a = per_op_.at(num);
  const std::vector<double>& b = per_op_.at(den);
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  }
  return Figure::Of(std::move(r), basis_);
}

Rounds Interleave(const std::vector<Work>& works, const Options& opts) {
  const clockid_t id = ClockId(opts.clock);
  std::function<double()> now = opts.now ? opts.now : [id] {
    timespec ts{};
    clock_gettime(id, &ts);
    return Seconds(ts);
  };
  // Per work, the first reason one of its runs failed.
  std::vector<std::string> failures(works.size());
  // Installs the Running record for this run only, subtracts its excluded time, and keeps the
  // first failure for each work.
  auto timed = [&](size_t i, int64_t n) {
    Running running{&now, 0, {}};
    struct Scope {
      explicit Scope(Running* r) { t_running = r; }
      ~Scope() { t_running = nullptr; }
    } scope(&running);
    double start = now();
    works[i].run(n);
    double t = now() - start - running.excluded;
    if (!running.failure.empty() && failures[i].empty()) failures[i] = std::move(running.failure);
    return t;
  };

  // A failure ends the measuring: the figures it spoils are missing anyway.
  auto failed = [&] {
    return std::any_of(failures.begin(), failures.end(), [](auto& f) { return !f.empty(); });
  };

  // Each work's repetition count: grown until one run lasts min_round. The
  // runs made here also warm caches and allocators.
  const double min_round = MinRoundSeconds(opts);
  std::vector<int64_t> reps(works.size(), 1);
  for (size_t i = 0; i < works.size() && !failed(); i++) {
    for (;;) {
      double t = timed(i, reps[i]);
      if (t >= min_round || !failures[i].empty()) break;
      // Aim 20% past the mark, growing at most a hundredfold per step.
      double grow = t > 0 ? std::clamp(1.2 * min_round / t, 2.0, 100.0) : 100.0;
      // Stops with an error rather than letting the count pass 1e15 repetitions.
      if (static_cast<double>(reps[i]) * grow > 1e15) {
        throw std::runtime_error("bench: work \"" + works[i].name + "\" takes no time");
      }
      reps[i] = static_cast<int64_t>(std::ceil(static_cast<double>(reps[i]) * grow));
    }
  }

  const int rounds = std::max(opts.rounds, 5);
  const int warmup = std::max(opts.warmup, 0);
  std::vector<std::vector<double>> per_op(works.size());
  for (int r = 0; r < warmup + rounds && !failed(); r++) {
    for (size_t k = 0; k < works.size() && !failed(); k++) {
      // With three works, round 0 runs 0,1,2 and round 1 runs 1,2,0, so no work always goes first.
      size_t i = (static_cast<size_t>(r) + k) % works.size();  // rotates who goes first
      double t = timed(i, reps[i]);
      // Warmup rounds run but are not recorded; stored values are seconds per repetition.
      if (r >= warmup) per_op[i].push_back(t / static_cast<double>(reps[i]));
    }
  }
  std::vector<std::string> names;
  for (const Work& w : works) names.push_back(w.name);
  std::string basis(ClockName(opts.clock));
  double load = 0;
  // Load is reported only for the real clocks.
  if (!opts.now && getloadavg(&load, 1) == 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", load %.1f on %ld CPUs", load, sysconf(_SC_NPROCESSORS_ONLN));
    basis += buf;
  }
  return Rounds(std::move(names), std::move(per_op), std::move(basis), std::move(failures));
}

std::string GoalLine(std::string_view name, const Figure& f, std::string_view op, double target) {
  char tgt[64];
  std::snprintf(tgt, sizeof tgt, "%g", target);
  std::string line = "goal " + std::string(name) + ": ";
  if (!f.measured) {
    return line + "n/a (target " + std::string(op) + " " + tgt + ") MISSED (" + f.basis + ")";
  }
  line += Fixed(f.value) + " (target " + std::string(op) + " " + tgt + ") " +
          (Met(f.value, op, target) ? "met" : "MISSED");
  if (f.rounds == 0) return line + " (" + f.basis + ")";
  return line + " (rounds " + Fixed(f.low) + ".." + Fixed(f.high) + ", median of " +
         std::to_string(f.rounds) + ", " + f.basis + ")";
}

bool Goal(std::string_view name, const Figure& f, std::string_view op, double target) {
  std::string line = GoalLine(name, f, op, target);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  // An unmeasured figure counts as missed, and the flag is never cleared.
  bool met = f.measured && Met(f.value, op, target);
  if (!met) g_missed = true;
  return met;
}

int ExitStatus() {
  return g_missed ? 1 : 0;
}

}  // namespace lm::bench
