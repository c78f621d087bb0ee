/*
 * Checks Once, WaitGroup, Timer and Ticker by running threads against one shared object and then
 * asserting on counters or on what a channel delivered. The Once and WaitGroup tests repeat their
 * bodies in rounds so that a race has more chances to show. The Timer and Ticker tests read the
 * channel from C() with Recv, TryRecv or Select, and compare the delivered TimePoint with
 * Clock::now(). Threads are std::jthread, so leaving a scope joins them before shared state is
 * asserted on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/conc_util.h"

namespace lm::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(Once, RunsOnceAndOthersWaitForIt) {
  // Fifty fresh Once objects give many interleavings a chance to let a second caller run f or
  // return early.
  for (int round = 0; round < 50; ++round) {
    Once once;
    std::atomic<int> calls{0};
    int value = 0;  // written inside Do only; read by every caller after Do
    std::vector<int> seen(8, -1);
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
          once.Do([&] {
            calls++;
            // Yielding inside f widens the window in which other callers arrive while f is still
            // running; they must block and not skip ahead.
            std::this_thread::yield();
            value = 42;
          });
          // If Do returned before the running f had finished, this would record 0 instead of 42.
          seen[i] = value;
        });
      }
    }
    ASSERT_EQ(calls.load(), 1);
    for (int v : seen) ASSERT_EQ(v, 42) << "a caller returned before f had finished";
    EXPECT_TRUE(once.Done());
  }
}

TEST(Once, CountsAsRunWhenItThrows) {
  Once once;
  int calls = 0;
  // The exception leaves Do and reaches EXPECT_THROW, yet the Once still counts as run.
  EXPECT_THROW(once.Do([&] {
    calls++;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The throwing call counted as the run, so this function is skipped and calls stays at 1.
  once.Do([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup empty;
  empty.Wait();  // nothing to wait for

  for (int round = 0; round < 20; ++round) {
    WaitGroup wg;
    std::atomic<int> finished{0};
    // Declared after wg, so its jthreads are joined before wg is destroyed at the end of the
    // round.
    std::vector<std::jthread> ts;
    // The count is raised before any worker starts, so it cannot reach zero while workers are
    // still being launched.
    wg.Add(6);
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&] {
        std::this_thread::yield();
        finished++;
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(finished.load(), 6);
    // Reusable once back at zero.
    wg.Add(1);
    std::jthread late([&] { wg.Done(); });
    wg.Wait();
  }
}

// --- Timer and Ticker ---

TEST(Timer, FiresOnceAfterItsDuration) {
  TimePoint start = Clock::now();
  Timer t(5ms);
  // Recv blocks until the timer sends the time at which it fired.
  Result<TimePoint> at = t.C().Recv();
  ASSERT_TRUE(at.ok());
  EXPECT_GE(*at - start, 5ms);
  EXPECT_FALSE(t.Stop()) << "it has fired";
  // Reset returns whether the timer was running, which is false here, but it still rearms the
  // timer for an hour, so the next Stop finds it running.
  EXPECT_FALSE(t.Reset(1h)) << "a fired timer is not running";
  EXPECT_TRUE(t.Stop());
}

TEST(Timer, StopKeepsItFromFiring) {
  Timer t(20ms);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  Timer later(60ms);
  // Select gives the index of the first ready case; only later's channel, index 1, should become
  // ready.
  Selected s = Select(Case(t.C()), Case(later.C()));
  EXPECT_EQ(s.index, 1) << "the stopped timer fired";
}

TEST(Timer, StopAndResetDropAnUnreadValue) {
  Timer t(1ms);
  // Polls until the fired value sits unread in the channel buffer.
  ASSERT_TRUE(Eventually([&] { return t.C().Len() == 1; }));
  // Stop on a fired timer returns false, yet it still drains the pending value.
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock) << "a value from before Stop stayed";

  ASSERT_FALSE(t.Reset(1ms));
  ASSERT_TRUE(Eventually([&] { return t.C().Len() == 1; }));
  TimePoint resetAt = Clock::now();
  // The value waiting in the buffer was sent before resetAt; Reset must discard it, so the value
  // received afterwards has to be newer.
  t.Reset(1h);
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock) << "a value from before Reset stayed";
  EXPECT_TRUE(t.Reset(5ms)) << "it was running";
  Result<TimePoint> at = t.C().Recv();
  ASSERT_TRUE(at.ok());
  EXPECT_GT(*at, resetAt);
}

TEST(Timer, MadeStoppedStartsOnReset) {
  // A default-constructed timer starts stopped, with nothing in its channel until Reset starts it.
  Timer t;
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock);
  EXPECT_FALSE(t.Reset(1ms));
  EXPECT_TRUE(t.C().Recv().ok());
}

TEST(Timer, DestroyedWhileScheduled) {
  for (int i = 0; i < 100; ++i) {
    // Durations of 0 to 4 microseconds, sometimes reset to 0 to 2, make destruction race with a
    // timer that is firing; the test passes if nothing crashes or hangs.
    Timer t(std::chrono::microseconds(i % 5));
    if (i % 2) t.Reset(std::chrono::microseconds(i % 3));
  }
  Timer moved(1ms);
  // The moved-to timer keeps the pending schedule, so its channel still receives the value.
  Timer target = std::move(moved);
  EXPECT_TRUE(target.C().Recv().ok());
}

TEST(Ticker, TicksUntilStopped) {
  Ticker k(2ms);
  // The zero TimePoint acts as a floor, so each tick must be later than the one before.
  TimePoint prev{};
  for (int i = 0; i < 3; ++i) {
    Result<TimePoint> at = k.C().Recv();
    ASSERT_TRUE(at.ok());
    EXPECT_GT(*at, prev);
    prev = *at;
  }
  k.Stop();
  EXPECT_EQ(k.C().TryRecv().error(), ErrWouldBlock);
  // later bounds the Select at 40ms; it should win because a stopped ticker sends nothing.
  Timer later(40ms);
  EXPECT_EQ(Select(Case(k.C()), Case(later.C())).index, 1) << "a stopped ticker ticked";

  k.Reset(1ms);
  EXPECT_TRUE(k.C().Recv().ok()) << "Reset restarts it";
}

TEST(Ticker, DropsTicksForASlowReader) {
  Ticker k(1ms);
  // About thirty ticks pass with no reader; the channel holds at most one, and the rest are
  // dropped, not queued.
  std::this_thread::sleep_for(30ms);
  TimePoint woke = Clock::now();
  // At most the one tick that fitted was kept; the next one is new, not one of
  // the ticks missed while sleeping.
  Result<TimePoint> kept = k.C().Recv();
  Result<TimePoint> next = k.C().Recv();
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(next.ok());
  EXPECT_GE(*next, woke);
  EXPECT_GT(*next, *kept);
}

TEST(TimerStress, ConcurrentResetsAndReads) {
  Timer t(1ms);
  // Cancelling ctx makes the reader's Select return an index other than 0, which ends its loop.
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> fired{0};
  {
    std::jthread reader([&] {
      while (Select(ctx, Case(t.C(), [&](TimePoint) { fired++; })).index == 0) {
      }
    });
    std::vector<std::jthread> resetters;
    for (int r = 0; r < 3; ++r) {
      resetters.emplace_back([&, r] {
        for (int i = 0; i < 200; ++i) {
          // Each resetter stops the timer on every fourth pass, offset by r so the threads stop at
          // different moments, and otherwise resets it to 0 to 200 microseconds.
          if ((i + r) % 4 == 0)
            t.Stop();
          else
            t.Reset(std::chrono::microseconds(50 * (i % 5)));
        }
      });
    }
    resetters.clear();  // joins
    // After the contention, one last Reset must still deliver a value to the reader.
    t.Reset(1ms);
    ASSERT_TRUE(Eventually([&] { return fired.load() > 0; }));
    // cancel must come before the reader's jthread is joined at scope exit, or that join would
    // wait forever.
    cancel();
  }
}

}  // namespace
}  // namespace lm::base
