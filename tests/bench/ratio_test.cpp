#include "ratio.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace lm::bench {
namespace {

// A clock that moves only when a work says so: each work costs a fixed number
// of seconds per operation, so every figure is known exactly.
struct FakeMachine {
  double t = 0;
  std::vector<std::pair<std::string, int64_t>> calls;  // work name, n

  Options opts(int rounds, int warmup) {
    Options o;
    o.rounds = rounds;
    o.warmup = warmup;
    o.min_round_seconds = 1.0;
    o.now = [this] { return t; };
    return o;
  }
  // A work costing per_op seconds, or slow_per_op for its first `slow_calls`
  // calls with the same n (a cold cache that only warming cures).
  Work work(std::string name, double per_op, double slow_per_op = 0, int slow_calls = 0) {
    auto seen = std::make_shared<std::map<int64_t, int>>();
    return {name, [=, this](int64_t n) {
              calls.emplace_back(name, n);
              bool slow = (*seen)[n]++ < slow_calls;
              t += static_cast<double>(n) * (slow ? slow_per_op : per_op);
            }};
  }
};

TEST(Interleave, FigureIsTheRatioOfTimePerOperationWithWarmupDiscarded) {
  FakeMachine m;
  // "b" is a hundred times slower on its calibration run and the two warm-up
  // rounds; a round that counted one of them would show it in `high`.
  Rounds r = Interleave({m.work("a", 0.002), m.work("b", 0.003, 0.3, 3)}, m.opts(7, 2));
  Figure f = r.Ratio(1, 0);
  // (The fake clock's sums round in the last digits.)
  EXPECT_NEAR(f.value, 1.5, 1e-9);
  EXPECT_NEAR(f.low, 1.5, 1e-9);
  EXPECT_NEAR(f.high, 1.5, 1e-9);
  EXPECT_EQ(f.rounds, 7);
  EXPECT_EQ(f.basis, "thread CPU time");
  EXPECT_NEAR(r.Time(0).value, 0.002, 1e-12);
  ASSERT_EQ(r.PerOp(1).size(), 7u);

  // Every calibrated run of "a" lasts at least the round length.
  int64_t a_n = 0;
  for (auto& [name, n] : m.calls) {
    if (name == "a") a_n = n;
  }
  EXPECT_GE(static_cast<double>(a_n) * 0.002, 1.0);
}

TEST(Interleave, EveryRoundRunsEachWorkOnceAndTheFirstPlaceRotates) {
  FakeMachine m;
  const int rounds = 6, warmup = 1;
  Interleave({m.work("a", 0.01), m.work("b", 0.02), m.work("c", 0.03)}, m.opts(rounds, warmup));
  // The calls after calibration, in rounds of three.
  ASSERT_GE(m.calls.size(), 3u * (rounds + warmup));
  std::vector<std::pair<std::string, int64_t>> tail(m.calls.end() - 3 * (rounds + warmup),
                                                     m.calls.end());
  std::map<std::string, int> firsts;
  for (size_t i = 0; i < tail.size(); i += 3) {
    std::set<std::string> names{tail[i].first, tail[i + 1].first, tail[i + 2].first};
    EXPECT_EQ(names.size(), 3u) << "round " << i / 3;
    firsts[tail[i].first]++;
  }
  EXPECT_EQ(firsts.size(), 3u);  // each work leads some rounds
}

TEST(Interleave, FewerThanFiveRoundsAreRaisedToFive) {
  FakeMachine m;
  Rounds r = Interleave({m.work("a", 0.01), m.work("b", 0.01)}, m.opts(2, 0));
  EXPECT_EQ(r.Ratio(0, 1).rounds, 5);
}

TEST(Interleave, UntimedStretchesAreLeftOut) {
  FakeMachine m;
  Work with_teardown{"b", [&](int64_t n) {
                       for (int64_t i = 0; i < n; i++) {
                         m.t += 0.004;
                         Untimed teardown;
                         m.t += 0.5;
                       }
                     }};
  Rounds r = Interleave({m.work("a", 0.002), with_teardown}, m.opts(5, 1));
  EXPECT_NEAR(r.Ratio(1, 0).value, 2.0, 1e-9);
  // Outside a measured run, Untimed does nothing.
  { Untimed idle; }
}

// Burns about `ms` of the calling thread's CPU time.
void Burn(double ms) {
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
  };
  const double until = cpu() + ms;
  while (cpu() < until) {
  }
}

TEST(Interleave, ProcessCPUTimeCountsTheWorkOfOtherThreads) {
  // "both" does the work of "here" on the calling thread and as much again on
  // a thread it starts and joins: the calling thread's clock sees half of it,
  // the process's clock all of it.
  auto ms = [](int64_t n) { return 0.5 * static_cast<double>(n); };
  Work here{"here", [&](int64_t n) { Burn(ms(n)); }};
  Work both{"both", [&](int64_t n) {
              std::thread other([&] { Burn(ms(n)); });
              Burn(ms(n));
              other.join();
            }};
  Options o;
  o.rounds = 5;
  o.warmup = 0;
  o.min_round_seconds = 0.005;

  o.clock = Clock::kProcessCPU;
  Figure process = Interleave({here, both}, o).Ratio(1, 0);
  // (Two spinning threads that share a CPU with other programs cost more
  // than twice one: switching between them counts too. So no upper bound.)
  EXPECT_GT(process.value, 1.6);
  EXPECT_EQ(process.basis.rfind("process CPU time", 0), 0u) << process.basis;

  o.clock = Clock::kThreadCPU;
  Figure thread = Interleave({here, both}, o).Ratio(1, 0);
  EXPECT_GT(thread.value, 0.5);
  EXPECT_LT(thread.value, 1.5);
}

// A work whose run fails on its `failAt`-th call (counting from 1: the
// calibration runs first, then the warm-up rounds, then the counted ones).
TEST(Interleave, AFailedRunLeavesItsWorkWithoutAFigure) {
  struct Case {
    const char* when;
    int failAt;
  } cases[] = {{"calibration", 1}, {"warm-up", 3}, {"last counted round", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    FakeMachine m;
    int calls = 0;
    Work failing{"subject", [&](int64_t n) {
                   m.t += static_cast<double>(n) * 1.0;
                   if (++calls == c.failAt) Failed("it exited at once");
                   if (calls > c.failAt) Failed("a later reason");
                 }};
    // Calibration takes one call of the subject (one operation lasts the
    // round length of 1 s): calls 2..3 are the warm-up, 4..8 counted.
    Options o = m.opts(5, 2);
    Rounds r = Interleave({m.work("baseline", 0.002), failing}, o);
    for (Figure f : {r.Ratio(1, 0), r.Ratio(0, 1), r.Time(1)}) {
      EXPECT_FALSE(f.measured);
      EXPECT_EQ(f.basis, "subject failed: it exited at once");
    }
    EXPECT_EQ(r.Failure(1), "it exited at once");
    EXPECT_EQ(r.Failure(0), "");
    EXPECT_EQ(GoalLine("g", r.Ratio(1, 0), "<=", 2),
              "goal g: n/a (target <= 2) MISSED (subject failed: it exited at once)");
    // No round runs after the failure.
    EXPECT_EQ(calls, c.failAt);
  }
}

TEST(Interleave, FailedOutsideARunChangesNothing) {
  Failed("nobody measures this");
  FakeMachine m;
  Rounds r = Interleave({m.work("a", 0.002), m.work("b", 0.004)}, m.opts(5, 0));
  EXPECT_TRUE(r.Ratio(1, 0).measured);
  EXPECT_NEAR(r.Ratio(1, 0).value, 2.0, 1e-9);
}

TEST(Figure, MedianAndExtremesOfRounds) {
  Figure odd = Figure::Of({3, 1, 2, 9, 0.5}, "wall time");
  EXPECT_DOUBLE_EQ(odd.value, 2);
  EXPECT_DOUBLE_EQ(odd.low, 0.5);
  EXPECT_DOUBLE_EQ(odd.high, 9);
  EXPECT_DOUBLE_EQ(Figure::Of({4, 1, 2, 8}, "").value, 3);
  EXPECT_FALSE(Figure::Of({}, "").measured);

  // A falling map keeps low below high.
  Figure inv = odd.Map([](double x) { return 1 / x; });
  EXPECT_DOUBLE_EQ(inv.value, 0.5);
  EXPECT_DOUBLE_EQ(inv.low, 1.0 / 9);
  EXPECT_DOUBLE_EQ(inv.high, 2);
}

TEST(Figure, WorstPicksTheFigureFurthestFromTheGoal) {
  std::vector<Figure> f{Figure::Exact(1.2, "x"), Figure::Exact(0.9, "y"), Figure::Exact(1.5, "z")};
  EXPECT_EQ(Worst(f, true).basis, "y");
  EXPECT_EQ(Worst(f, false).basis, "z");
  f.push_back(Figure::Missing("not run"));
  EXPECT_FALSE(Worst(f, true).measured);
  EXPECT_FALSE(Worst({}, true).measured);
}

TEST(Goal, LinesKeepTheirParseablePrefixAndCompareAtTheBoundary) {
  Figure timed = Figure::Of({0.29, 0.30, 0.31}, "thread CPU time");
  struct Case {
    Figure f;
    const char* op;
    double target;
    const char* line;
  } cases[] = {
      {timed, "<=", 0.3,
       "goal g: 0.300 (target <= 0.3) met (rounds 0.290..0.310, median of 3, thread CPU time)"},
      {timed, "<", 0.3,
       "goal g: 0.300 (target < 0.3) MISSED (rounds 0.290..0.310, median of 3, thread CPU time)"},
      {Figure::Exact(1, "heap bytes counted"), ">=", 1,
       "goal g: 1.000 (target >= 1) met (heap bytes counted)"},
      {Figure::Exact(1, "heap bytes counted"), ">", 1,
       "goal g: 1.000 (target > 1) MISSED (heap bytes counted)"},
      {Figure::Missing("no inputs"), ">=", 0.8, "goal g: n/a (target >= 0.8) MISSED (no inputs)"},
  };
  // What scripts/bench reads from each line.
  std::regex prefix(R"(^goal (.+): (\S+) \(target (\S+) (\S+)\) (met|MISSED)( \(.*\))?$)");
  for (const Case& c : cases) {
    std::string line = GoalLine("g", c.f, c.op, c.target);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
  }
  EXPECT_THROW(GoalLine("g", timed, "=<", 1), std::invalid_argument);
}

// The exit status follows every goal printed, met or not; a missing figure is
// a missed goal.
TEST(Goal, AMissedGoalDecidesTheExitStatus) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_TRUE(Goal("met", Figure::Exact(1, "x"), "<=", 1));
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_FALSE(Goal("missing", Figure::Missing("subject failed: gone"), "<=", 1));
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_TRUE(Goal("met again", Figure::Exact(1, "x"), "<=", 1));
  EXPECT_EQ(ExitStatus(), 1) << "a later met goal does not undo a missed one";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("goal missing: n/a (target <= 1) MISSED (subject failed: gone)\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace lm::bench
