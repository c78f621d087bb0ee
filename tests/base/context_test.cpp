/*
 * Tests for Context. Background never ends. WithCancel, WithTimeout and WithDeadline build a tree
 * in which an ending spreads only to descendants and the first reason is kept, and Done is a
 * channel that is closed when the context ends. AfterFunc runs a function once when its context
 * ends, on a thread shared by all such functions, and the StopFunc it returns either prevents a
 * pending run or waits for one already running. Sleep waits for a duration unless the context ends
 * first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/conc_util.h"
#include "testutil/threads.h"

namespace lm::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

bool Ended(const Context& ctx) {
  // Done is closed when the context ends, so the try-select takes case 0 then; for a live context,
  // or a nil Done, it returns -1.
  return TrySelect(Case(ctx.Done())).index == 0;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // Background's Done is nil, so there is no channel that could ever signal its end.
  EXPECT_TRUE(bg.Done().IsNil());
  EXPECT_FALSE(Ended(bg));
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  // Cancelling a middle node ends it and the node below it, while the parent and the sibling stay
  // live.
  cancelChild();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_TRUE(Ended(grandchild));
  EXPECT_FALSE(parent.Err()) << "a child never ends its parent";
  EXPECT_FALSE(sibling.Err());
  EXPECT_FALSE(Ended(parent));

  cancelParent();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_EQ(parent.Err().Text(), "context canceled");

  // Cancel functions may be called again, or after an ancestor has already ended the context, and
  // the recorded reason does not change.
  cancelParent();  // repeated and late cancels are harmless
  cancelSibling();
  cancelGrandchild();
  EXPECT_EQ(parent.Err(), ErrCanceled);
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_TRUE(Ended(child));
  auto [timed, cancelTimed] = WithTimeout(parent, 1h);
  // The child starts ended with its parent's error, even though its own 1h deadline is far off.
  EXPECT_EQ(timed.Err(), ErrCanceled) << "the parent's reason, not the deadline";
  cancelChild();
  cancelTimed();
}

TEST(Context, DeadlineEndsTheSubtree) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "children inherit the deadline";
  // Blocks until the 20ms deadline closes Done; Recv on a closed channel reports ErrChanClosed.
  EXPECT_TRUE(ctx.Done().Recv().error() == ErrChanClosed);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // The child ends through its parent; it is polled because the test does not assume this happens
  // at the same instant.
  EXPECT_TRUE(Eventually([&] { return Ended(child); }));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << "a later cancel does not change the reason";
  cancelChild();
}

TEST(Context, DeadlineRules) {
  TimePoint now = Clock::now();
  auto [outer, c1] = WithDeadline(Background(), now + 1h);
  auto [later, c2] = WithDeadline(outer, now + 2h);
  // A child cannot outlive its parent, so asking for 2h keeps the parent's 1h.
  EXPECT_EQ(later.Deadline(), now + 1h) << "the earlier deadline of the parent stays";
  auto [sooner, c3] = WithDeadline(outer, now + 30min);
  EXPECT_EQ(sooner.Deadline(), now + 30min);
  auto [past, c4] = WithDeadline(outer, now - 1s);
  // now - 1s has already passed, so this context is ended at creation, while outer stays live.
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded) << "a deadline in the past ends at once";
  EXPECT_FALSE(outer.Err());
  c1();
  EXPECT_EQ(later.Err(), ErrCanceled);
  EXPECT_EQ(sooner.Err(), ErrCanceled);
  // past had already ended with DeadlineExceeded, so cancelling outer does not replace that
  // reason.
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  c2();
  c3();
  c4();
}

TEST(Context, CopiesShareState) {
  auto [ctx, cancel] = WithCancel(Background());
  Context copy = ctx;
  // The cancel function is copied into another thread, and calling it there ends the state that
  // copy shares with ctx.
  std::jthread t([cancel] { cancel(); });
  t.join();
  EXPECT_EQ(copy.Err(), ErrCanceled);
}

TEST(AfterFunc, RunsOnceWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  Chan<std::thread::id> ranOn(1);
  StopFunc stop = AfterFunc(ctx, [&] {
    runs++;
    ranOn.TrySend(std::this_thread::get_id());
  });
  EXPECT_EQ(runs.load(), 0);
  cancel();
  // A second cancel does not run the function again, so runs stays 1.
  cancel();
  Result<std::thread::id> id = ranOn.Recv();
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, std::this_thread::get_id()) << "f runs on a thread of its own";
  // stop returns false once the function has run; true would mean stop kept it from running.
  EXPECT_FALSE(stop()) << "it has already run";
  EXPECT_EQ(runs.load(), 1);
}

TEST(AfterFunc, StopBeforeTheEndKeepsItFromRunning) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> ran{false};
  StopFunc stop = AfterFunc(ctx, [&] { ran = true; });
  Chan<Unit> sibling(1);
  // A second registration on the same context serves as a signal that the end was processed.
  AfterFunc(ctx, [&] { sibling.TrySend(Unit{}); });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop()) << "only the first stop stops it";
  cancel();
  ASSERT_TRUE(sibling.Recv().ok()) << "the registration not stopped runs";
  // The sibling having run shows that the end was handled, and the wait gives a stopped function
  // that ran anyway a chance to show up.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran.load());

  StopFunc never = AfterFunc(Background(), [&] { ran = true; });
  // A Background context never ends, so the function is still pending and stop keeps it from
  // running.
  EXPECT_TRUE(never());
}

TEST(AfterFunc, StopWaitsForARunningFunction) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<Unit> started;
  std::atomic<bool> finished{false};
  StopFunc stop = AfterFunc(ctx, [&] {
    started.Send(Unit{});
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  cancel();
  ASSERT_TRUE(started.Recv().ok());
  EXPECT_FALSE(stop());
  // finished is set after the 30ms sleep, so seeing it true shows that stop returned only once the
  // function was done.
  EXPECT_TRUE(finished.load()) << "stop returned while f was still running";
}

// Functions of many contexts that end together run one after the other on
// one shared thread, not on a thread each.
TEST(AfterFunc, FunctionsShareOneThread) {
  auto [root, cancelRoot] = WithCancel(Background());
  Chan<Unit> warm(1);
  {
    auto [c, cancel] = WithCancel(Background());
    AfterFunc(c, [&] { warm.TrySend(Unit{}); });
    cancel();
    ASSERT_TRUE(warm.Recv().ok());
  }
  int before = lm::testutil::ThreadCount();
  constexpr int kContexts = 64;
  std::atomic<int> ran{0}, most{0};
  std::mutex idsMu;
  std::set<std::thread::id> ids;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kContexts; i++) {
    auto [c, cancel] = WithCancel(root);
    cancels.push_back(cancel);
    AfterFunc(c, [&] {
      int n = lm::testutil::ThreadCount();
      // Raises most to n unless another thread has already recorded a larger count;
      // compare_exchange_weak reloads m when it fails.
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      {
        std::lock_guard lock(idsMu);
        ids.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(1ms);
      ran++;
    });
  }
  cancelRoot();
  ASSERT_TRUE(Eventually([&] { return ran.load() == kContexts; }));
  // All 64 functions saw a single thread id, so they ran on one thread.
  EXPECT_EQ(ids.size(), 1u);
  // If a thread had been started for each function, the peak seen from inside would exceed the
  // baseline.
  EXPECT_LE(most.load(), before) << "a function ran beside a thread made for it";
  for (auto& c : cancels) c();
}

// A function still queued behind a running one is kept from running by stop.
TEST(AfterFunc, StopKeepsAQueuedFunctionFromRunning) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<Unit> started, release;
  std::atomic<bool> second{false};
  AfterFunc(ctx, [&] {
    (void)started.Send(Unit{});
    (void)release.Recv();
  });
  auto [other, cancelOther] = WithCancel(Background());
  cancel();
  ASSERT_TRUE(started.Recv().ok());
  StopFunc stop = AfterFunc(other, [&] { second = true; });
  cancelOther();  // queued behind the first, which is still running
  // The second function is queued but has not started, so stop can still prevent it and returns
  // true.
  EXPECT_TRUE(stop());
  (void)release.Send(Unit{});
  Chan<Unit> after(1);
  auto [last, cancelLast] = WithCancel(Background());
  // The test relies on queued functions running in order on the shared thread: once this one has
  // run, the stopped one would already have run before it.
  AfterFunc(last, [&] { after.TrySend(Unit{}); });
  cancelLast();
  ASSERT_TRUE(after.Recv().ok());
  EXPECT_FALSE(second.load());
}

TEST(AfterFunc, WakesABlockedRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [ctx, cancel] = WithCancel(Background());
  // Closing the write end when ctx ends gives the blocked read end-of-file.
  StopFunc stop = AfterFunc(ctx, [w = fds[1]] { close(w); });
  ssize_t n = -2;
  std::jthread reader([&] {
    char c;
    n = read(fds[0], &c, 1);  // ends with end-of-file when the write side closes
  });
  cancel();
  reader.join();
  EXPECT_EQ(n, 0);
  // The function has already run, so stop returns false.
  EXPECT_FALSE(stop());
  close(fds[0]);
}

TEST(ContextStress, ConcurrentTreesAndCancels) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Background());
    std::atomic<int> fired{0};
    std::vector<Context> leaves(8);
    std::vector<CancelFunc> cancels(8);
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
          // Odd threads end their middle node with a 1ms timeout, while even ones rely on the root
          // cancel or, for every third thread, on cancelling the leaf.
          auto [mid, cancelMid] = WithTimeout(root, (i % 2) ? 1ms : 1h);
          auto [leaf, cancelLeaf] = WithCancel(mid);
          AfterFunc(leaf, [&] { fired++; });
          leaves[i] = leaf;
          cancels[i] = cancelMid;
          if (i % 3 == 0) cancelLeaf();
          // The fresh channel is never sent to, so this select returns only when leaf ends.
          Select(Case(leaf.Done()), Case(Chan<int>()));
          EXPECT_TRUE(leaf.Err());
        });
      }
      // The root cancel runs at the same time as the trees are built; children made after it start
      // ended, so every leaf ends either way.
      ts.emplace_back([&, cancelRoot = cancelRoot] { cancelRoot(); });
    }
    for (Context& leaf : leaves) EXPECT_TRUE(leaf.Err());
    // Each of the 8 leaves fires its function once, whichever way it ended.
    ASSERT_TRUE(Eventually([&] { return fired.load() == 8; }));
    for (auto& c : cancels) c();
  }
}

TEST(Sleep, WaitsOrEndsWithTheContext) {
  EXPECT_FALSE(Sleep(Background(), 1ms));
  // A zero duration returns at once without error.
  EXPECT_FALSE(Sleep(Background(), Duration::zero()));
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  std::jthread sleeper([&] { err = Sleep(ctx, 1h); });
  cancel();
  sleeper.join();
  EXPECT_EQ(err, ErrCanceled);
  // An already-canceled context makes Sleep return at once with its error instead of waiting an
  // hour.
  EXPECT_EQ(Sleep(ctx, 1h), ErrCanceled);
}

}  // namespace
}  // namespace lm::base
