#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "sink.h"
#include "types/logger/logger.h"

namespace lm::types::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Sink;

// A clock the test moves by hand.
class FakeClock {
 public:
  std::function<Time()> fn() {
    return [this] { return now; };
  }
  Time now = Time{} + 1000h;
};

class RateLimitTest : public ::testing::Test {
 protected:
  Logf limited(int burst, int maxCache = 100) {
    return RateLimitedFnWithClock(sink.logf(), 5s, burst, maxCache, clock.fn());
  }
  Sink sink;
  FakeClock clock;
};

TEST_F(RateLimitTest, BurstThenWarningThenDrop) {
  Logf logf = limited(5);
  for (int i = 1; i <= 6; ++i) logf("line %d", i);
  EXPECT_THAT(sink.take(), ElementsAre("line 1", "line 2", "line 3", "line 4", "line 5",
                                       "[RATELIMIT] format(\"line %d\")"));
}

TEST_F(RateLimitTest, TwoTokensResetAndReportTheDrops) {
  Logf logf = limited(5);
  for (int i = 1; i <= 6; ++i) logf("line %d", i);  // 6 dropped
  sink.take();

  clock.now += 5s;  // one token: not enough
  logf("line %d", 7);
  EXPECT_THAT(sink.take(), IsEmpty());

  clock.now += 5s;  // two tokens
  logf("line %d", 8);
  EXPECT_THAT(sink.take(), ElementsAre("[RATELIMIT] format(\"line %d\") (2 dropped)", "line 8"));

  // Passing again, with one token left over: the next line passes and warns.
  logf("line %d", 9);
  EXPECT_THAT(sink.take(), ElementsAre("line 9", "[RATELIMIT] format(\"line %d\")"));
}

TEST_F(RateLimitTest, NoDropCountWhenNothingWasDropped) {
  Logf logf = limited(5);
  for (int i = 1; i <= 5; ++i) logf("line %d", i);
  sink.take();
  clock.now += 10s;
  logf("line %d", 6);
  EXPECT_THAT(sink.take(), ElementsAre("line 6"));
}

TEST_F(RateLimitTest, WholeTicksOnlyAndTheBaseMovesByWholeTicks) {
  Logf logf = limited(5);
  for (int i = 1; i <= 5; ++i) logf("x");
  sink.take();
  // 9.9 s: one token, the base moves 5 s forward (not to now).
  clock.now += 9900ms;
  logf("x");
  EXPECT_THAT(sink.take(), IsEmpty());
  // 0.1 s later the base is 5 s behind: a second token.
  clock.now += 100ms;
  logf("x");
  EXPECT_THAT(sink.take(), ElementsAre("[RATELIMIT] format(\"x\") (1 dropped)", "x"));
}

TEST_F(RateLimitTest, BackwardsClockTakesTokensAndMovesTheBaseBack) {
  Logf logf = limited(3);
  Time t0 = clock.now;
  logf("b");            // 2 left
  clock.now = t0 - 5s;  // one tick backwards: 1 left, base at t0-5s
  logf("b");            // takes the last one
  EXPECT_THAT(sink.take(), ElementsAre("b", "b", "[RATELIMIT] format(\"b\")"));
  // From the moved-back base, t0+5s is two ticks away.
  clock.now = t0 + 5s;
  logf("b");
  EXPECT_THAT(sink.take(), ElementsAre("b"));
}

TEST_F(RateLimitTest, SameFormatDifferentArgumentsShareABucket) {
  Logf logf = limited(2);
  logf("peer %v up", "a");
  logf("peer %v up", "b");
  logf("peer %v up", "c");
  logf("other %v", "d");
  EXPECT_THAT(sink.take(), ElementsAre("peer a up", "peer b up",
                                       "[RATELIMIT] format(\"peer %v up\")", "other d"));
}

TEST_F(RateLimitTest, QuotesTheFormatInItsNotices) {
  Logf logf = limited(1);
  logf("say \"%s\"\\\n", "hi");
  EXPECT_THAT(sink.take(),
              ElementsAre("say \"hi\"\\\n", R"([RATELIMIT] format("say \"%s\"\\\n"))"));
}

TEST_F(RateLimitTest, RateFreeFormatsAreNeverLimitedNorCached) {
  // A cache of one format: had a free format been cached, "held" would be
  // pushed out and come back with a full bucket.
  Logf logf = limited(1, 1);
  logf("held");
  sink.take();
  const char* free[] = {
      "magicsock: disco: %v",  "x magicsock: ParseEndpoint: %v",
      "control: SetPrefs: %v", "peer keys: %s",
      "[v1] v%v peers: %v",
  };
  for (const char* f : free) {
    for (int i = 0; i < 10; ++i) logf(f, 1, 2);
  }
  EXPECT_EQ(sink.take().size(), 50u);
  logf("held");  // still cached and held back
  EXPECT_THAT(sink.take(), IsEmpty());
  // Near misses are limited like any other format.
  logf("SetPrefs %v", 1);
  logf("SetPrefs %v", 2);
  EXPECT_THAT(sink.take(), ElementsAre("SetPrefs 1", "[RATELIMIT] format(\"SetPrefs %v\")"));
}

TEST_F(RateLimitTest, LeastRecentlyUsedFormatIsEvicted) {
  Logf logf = limited(1, 100);
  for (int i = 0; i < 100; ++i) logf(base::Sprintf("f%d", i));
  logf("f1");  // dropped; f1 now has a pending drop count
  logf("f0");  // dropped; f0 is now the most recently used, f2 the least
  sink.take();

  logf("f100");  // the 101st format pushes out f2
  EXPECT_THAT(sink.take(), ElementsAre("f100", "[RATELIMIT] format(\"f100\")"));
  logf("f0");  // still tracked: held back
  logf("f1");  // still tracked: held back
  EXPECT_THAT(sink.take(), IsEmpty());
  logf("f2");  // forgotten: a full bucket again
  EXPECT_THAT(sink.take(), ElementsAre("f2", "[RATELIMIT] format(\"f2\")"));
  // Bringing f2 back pushed out f3, the least recently used by then.
  logf("f3");
  EXPECT_THAT(sink.take(), ElementsAre("f3", "[RATELIMIT] format(\"f3\")"));
}

TEST_F(RateLimitTest, EvictedFormatForgetsItsDropCount) {
  Logf logf = limited(1, 1);
  logf("a");
  logf("a");  // dropped
  logf("b");  // pushes out "a"
  sink.take();
  clock.now += 10s;
  logf("a");  // fresh: no "(1 dropped)" line
  EXPECT_THAT(sink.take(), ElementsAre("a", "[RATELIMIT] format(\"a\")"));
}

TEST_F(RateLimitTest, ZeroCacheRemembersNothing) {
  Logf logf = limited(1, 0);
  logf("z");
  logf("z");  // a fresh bucket each time: nothing is remembered
  EXPECT_THAT(sink.take(),
              ElementsAre("z", "[RATELIMIT] format(\"z\")", "z", "[RATELIMIT] format(\"z\")"));
}

// The ordinary line and the warning are passed on outside the limiter's lock,
// so a sink may log through the same limiter for them.
TEST_F(RateLimitTest, OrdinaryLinesAndWarningsLeaveTheLock) {
  Logf self;
  std::vector<std::string> seen;
  Logf inner([&](std::string_view format, base::Args args) {
    std::string line = base::Sprintfv(format, args);
    seen.push_back(line);
    if (line == "outer") self("echo1: %s", line);
    if (line == "[RATELIMIT] format(\"outer\")") self("echo2: %s", line);
  });
  self = RateLimitedFnWithClock(inner, 5s, 1, 100, clock.fn());
  self("outer");
  EXPECT_THAT(seen,
              ElementsAre("outer", "echo1: outer", "[RATELIMIT] format(\"echo1: %s\")",
                          "[RATELIMIT] format(\"outer\")", "echo2: [RATELIMIT] format(\"outer\")",
                          "[RATELIMIT] format(\"echo2: %s\")"));
}

// LM_DEBUG_LOG_RATE is read once per process, so each value is tried in a
// fresh process (the "threadsafe" style re-runs this test alone). The exit
// status is the number of lines that reached the sink from three calls with
// a burst of one.
int linesPassedWith(const char* value) {
  ::setenv("LM_DEBUG_LOG_RATE", value, 1);
  int n = 0;
  Logf sink([&](std::string_view, base::Args) { ++n; });
  Logf logf = RateLimitedFnWithClock(sink, 5s, 1, 100, [] { return Time{}; });
  for (int i = 0; i < 3; ++i) logf("same %d", i);
  return n;
}

TEST(RateLimitSwitch, OnlyExactAllTurnsLimitingOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(linesPassedWith("all")), ::testing::ExitedWithCode(3), "");
  // Line and warning, then dropped.
  EXPECT_EXIT(std::_Exit(linesPassedWith("ALL")), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::_Exit(linesPassedWith("1")), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::_Exit(linesPassedWith("true")), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::_Exit(linesPassedWith("")), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace lm::types::logger
