/*
 * Tests for Chan, a channel shared by all its copies, which works either as a hand-over (capacity
 * 0) or with a buffer, and supports close, context-bounded waits and Select over several receive
 * cases. A send on a hand-over channel succeeds only when a receiver, blocked in Recv or in a
 * Select, takes the value. TrySend and TryRecv never wait and report ErrWouldBlock instead, and a
 * failed send leaves its argument untouched. Select picks one ready case, runs that case's
 * handler, and reports the case index, whether a value came (false on close) and, when given a
 * context, why it ended. Stress tests check that every value is delivered exactly once under
 * concurrency.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/conc_util.h"

namespace lm::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// --- Hand-over (capacity 0) ---

TEST(ChanHandOver, TrySendFailsWithoutWaitingReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  // With capacity 0 there is nowhere to keep the value, so without a waiting receiver the try-send
  // fails.
  EXPECT_EQ(ch.TrySend(1), ErrWouldBlock);
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock) << "a failed try-send must not leave a value";
}

TEST(ChanHandOver, TrySendReachesReceiverBlockedInRecv) {
  Chan<int> ch;
  std::optional<int> got;
  std::jthread receiver([&] { got = *ch.Recv(); });
  // Retried until the receiver has reached Recv; a send before that fails with ErrWouldBlock and
  // leaves nothing behind.
  ASSERT_TRUE(Eventually([&] { return !ch.TrySend(7); }));
  receiver.join();
  EXPECT_EQ(got, 7);
  // The receiver took one value and returned, so no one is waiting for this one.
  EXPECT_EQ(ch.TrySend(8), ErrWouldBlock) << "the receiver has gone";
}

TEST(ChanHandOver, TrySendReachesReceiverBlockedInSelect) {
  Chan<int> ch;
  Chan<std::string> other;
  std::optional<int> got;
  bool otherTaken = false;
  Selected s;
  std::jthread receiver([&] {
    s = Select(Case(other, [&](std::string) { otherTaken = true; }),
               Case(ch, [&](int v) { got = v; }));
  });
  // The select waits on both channels; the retry succeeds once it has registered on ch, and index
  // 1 is that case in argument order.
  ASSERT_TRUE(Eventually([&] { return !ch.TrySend(42); }));
  receiver.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(otherTaken);
  // Had the select stayed registered on other after it finished, this try-send would have found it
  // waiting and succeeded.
  EXPECT_EQ(other.TrySend("late"), ErrWouldBlock) << "the select must have left every channel";
}

TEST(ChanHandOver, BlockingSendIsNotBufferedWhenNobodyTakesIt) {
  Chan<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  // The send waits the full 30ms for a receiver and then gives up with the context's error.
  EXPECT_EQ(ch.Send(ctx, 1), ErrDeadlineExceeded);
  // The timed-out value was never stored, so the channel stays empty.
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);
  cancel();
}

TEST(ChanHandOver, BlockingSendMeetsReceiver) {
  Chan<std::string> ch;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send("hello")); });
  Result<std::string> r = ch.Recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hello");
}

TEST(ChanHandOver, TryRecvTakesFromWaitingSender) {
  Chan<int> ch;
  // Here the sender waits and the try-receive polls until the sender is blocked in Send, then
  // takes the value straight from it.
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(3)); });
  std::optional<int> got;
  ASSERT_TRUE(Eventually([&] {
    auto r = ch.TryRecv();
    if (r.ok()) got = *r;
    return r.ok();
  }));
  EXPECT_EQ(got, 3);
}

// --- Buffered channels and close ---

TEST(ChanBuffered, FillsDrainsInOrder) {
  Chan<int> ch(2);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.Send(2));
  // The slots hold 1 and 2, so the third try-send finds no room.
  EXPECT_EQ(ch.TrySend(3), ErrWouldBlock);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(*ch.TryRecv(), 1);
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);
}

TEST(ChanBuffered, BlockedSenderMovesInWhenRoomIsMade) {
  Chan<int> ch(1);
  ASSERT_FALSE(ch.Send(1));
  // The buffer already holds 1, so this Send blocks until the first Recv frees the slot.
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(2)); });
  // The second value can only come from the blocked sender, after the first.
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.Recv(), 2);
}

TEST(ChanClose, ReceiversDrainThenSeeClosed) {
  Chan<int> ch(3);
  ch.TrySend(1);
  ch.TrySend(2);
  EXPECT_FALSE(ch.Close());
  // Only the first close succeeds; each later one reports ErrChanClosed.
  EXPECT_EQ(ch.Close(), ErrChanClosed) << "second close is reported";
  EXPECT_EQ(ch.TrySend(3), ErrChanClosed);
  EXPECT_EQ(ch.Send(3), ErrChanClosed);
  // Values buffered before the close still come out in order; ErrChanClosed appears only once the
  // buffer is empty.
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv().error(), ErrChanClosed);
  EXPECT_EQ(ch.TryRecv().error(), ErrChanClosed);
  EXPECT_EQ(ErrChanClosed.Text(), "channel closed");
}

TEST(ChanClose, WakesBlockedReceiversAndSenders) {
  Chan<int> in, out;
  std::vector<Error> recvErrs(3), sendErrs(3);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back([&, i] { recvErrs[i] = in.Recv().error(); });
      // out has capacity 0 and no receiver, so each of these sends blocks until the close.
      ts.emplace_back([&, i] { sendErrs[i] = out.Send(i); });
    }
    // Give them time to block; one that comes late sees the close all the same.
    std::this_thread::sleep_for(10ms);
    // The jthreads are joined at the end of this block, so the vectors are read only after every
    // thread has stored its error.
    in.Close();
    out.Close();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recvErrs[i], ErrChanClosed);
    EXPECT_EQ(sendErrs[i], ErrChanClosed);
  }
}

TEST(ChanMoveOnly, FailedSendKeepsTheValue) {
  Chan<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2);
  EXPECT_FALSE(ch.TrySend(std::move(a)));
  EXPECT_EQ(a, nullptr);
  // The buffer is full, and b must still own its int after the failed attempt.
  EXPECT_EQ(ch.TrySend(std::move(b)), ErrWouldBlock);
  ASSERT_NE(b, nullptr) << "a failed send must not consume its argument";
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(**ch.Recv(), 1);
  ch.Close();
  // On a closed channel the send fails too, and b still keeps its value.
  EXPECT_EQ(ch.TrySend(std::move(b)), ErrChanClosed);
  EXPECT_NE(b, nullptr);
}

TEST(ChanCopies, ShareOneChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  // RecvChan is a receive-only view made from a Chan, and it shares the same channel.
  RecvChan<int> r = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(b.TrySend(5));
  EXPECT_EQ(*r.TryRecv(), 5);
  // Equality is by channel identity, so a fresh channel with the same capacity is a different
  // channel.
  EXPECT_FALSE(Chan<int>(1) == a);
}

TEST(ChanRecv, EndsWithTheContext) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  std::jthread receiver([&] { err = ch.Recv(ctx).error(); });
  cancel();
  receiver.join();
  EXPECT_EQ(err, ErrCanceled);
  // A nil channel never delivers, so Recv ends only through the context, which here is already
  // canceled.
  EXPECT_EQ(RecvChan<int>().Recv(ctx).error(), ErrCanceled) << "a nil channel waits for ctx";
}

// --- Select ---

TEST(Select, DefaultWhenNothingIsReady) {
  Chan<int> a;
  Chan<std::string> b(1);
  bool ran = false;
  // a has no sender and b is empty, so TrySelect takes no case and returns index -1 without
  // running a handler.
  Selected s =
      TrySelect(Case(a, [&](int) { ran = true; }), Case(b, [&](std::string) { ran = true; }));
  EXPECT_EQ(s.index, -1);
  EXPECT_FALSE(ran);

  b.TrySend("x");
  std::string got;
  s = TrySelect(Case(a, [&](int) { ran = true; }), Case(b, [&](std::string v) { got = v; }));
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(ran);
}

TEST(Select, HandlerFormsOnValueAndOnClose) {
  struct Row {
    const char* name;
    bool close;
  };
  for (Row row : {Row{"value", false}, Row{"closed", true}}) {
    SCOPED_TRACE(row.name);
    // Returns a fresh channel of capacity 1 that either holds 9 or is closed and empty, so each
    // handler form below starts from the same state.
    auto prime = [&] {
      Chan<int> ch(1);
      if (row.close)
        ch.Close();
      else
        ch.TrySend(9);
      return ch;
    };
    int byValue = 0;
    Selected s = TrySelect(Case(prime(), [&](int v) { byValue = v; }));
    EXPECT_EQ(s.index, 0);
    // ok is true only when a value was received; a closed channel still counts as a ready case,
    // with ok false.
    EXPECT_EQ(s.ok, !row.close);
    EXPECT_EQ(byValue, row.close ? 0 : 9) << "a value handler runs only for a value";

    std::optional<int> opt = -1;
    // An optional handler runs in both cases and gets nullopt on close.
    TrySelect(Case(prime(), [&](std::optional<int> v) { opt = v; }));
    EXPECT_EQ(opt, row.close ? std::nullopt : std::optional<int>(9));

    bool bare = false;
    // A handler with no parameter runs whether a value or a close made the case ready.
    TrySelect(Case(prime(), [&] { bare = true; }));
    EXPECT_TRUE(bare);

    // A case without a handler is still taken, and its value is discarded.
    s = TrySelect(Case(prime()));
    EXPECT_EQ(s.index, 0);
  }
}

TEST(Select, EndsWithCancellationAndDeadline) {
  Chan<int> ch;
  {
    auto [ctx, cancel] = WithCancel(Background());
    Selected s;
    std::jthread t([&] { s = Select(ctx, Case(ch, [](int) { ADD_FAILURE(); })); });
    cancel();
    t.join();
    // Cancellation ends the wait with index -1 and the context's error in err, and no handler
    // runs.
    EXPECT_EQ(s.index, -1);
    EXPECT_EQ(s.err, ErrCanceled);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    Selected s = Select(ctx, Case(ch, [](int) { ADD_FAILURE(); }));
    EXPECT_EQ(s.index, -1);
    EXPECT_EQ(s.err, ErrDeadlineExceeded);
    EXPECT_EQ(s.err.Text(), "context deadline exceeded");
    cancel();
  }
  {
    // A live context does not get in the way of a ready case.
    auto [ctx, cancel] = WithCancel(Background());
    Chan<int> ready(1);
    ready.TrySend(1);
    // ch has nothing and ready holds a value, so case 1 is taken and err stays nil.
    Selected s = Select(ctx, Case(ch), Case(ready));
    EXPECT_EQ(s.index, 1);
    EXPECT_FALSE(s.err);
    cancel();
  }
}

TEST(Select, DoneChannelAsACase) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ch;
  cancel();
  bool done = false;
  // The context was canceled before the select, so its Done channel is already closed and ready,
  // while ch never is.
  Selected s = Select(Case(ch), Case(ctx.Done(), [&] { done = true; }));
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(s.ok) << "Done is closed, not sent to";
  EXPECT_TRUE(done);
}

TEST(Select, NilChannelIsNeverTaken) {
  RecvChan<int> nil;
  Chan<int> ch(1);
  ch.TrySend(1);
  for (int i = 0; i < 50; ++i) {
    Selected s = TrySelect(Case(nil), Case(ch));
    // This breaks only if ch was found empty, which the refill below prevents, so the loop checks
    // that the nil case is never picked over a ready ch.
    if (s.index < 0) break;
    EXPECT_EQ(s.index, 1);
    ch.TrySend(1);
  }
  EXPECT_TRUE(nil.IsNil());
  // A select whose only case is nil has nothing that can become ready, so TrySelect returns -1.
  EXPECT_EQ(TrySelect(Case(nil)).index, -1);
}

TEST(Select, EveryReadyCaseGetsTaken) {
  Chan<int> a(1), b(1);
  int counts[2] = {0, 0};
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    // After a select takes one value, the other channel is still full and its try-send fails
    // harmlessly, so both channels stay ready in every round.
    a.TrySend(0);  // keep both always ready
    b.TrySend(1);
    Selected s = Select(Case(a), Case(b));
    ASSERT_GE(s.index, 0);
    counts[s.index]++;
  }
  // Random choice: each side is taken about half the time; a tenth is a
  // bound that a fair choice misses with negligible probability.
  EXPECT_GT(counts[0], kRounds / 10);
  EXPECT_GT(counts[1], kRounds / 10);
}

// --- Stress (ThreadSanitizer sees these) ---

// Producers send numbered values on two channels; consumers take them through
// Select, blocking Recv and TryRecv. Every value must arrive exactly once.
void StressExactlyOnce(size_t capacity) {
  // Four producers of 500 values each give 2000 distinct values, 0 to 1999, each with its own
  // counter.
  constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 4;
  Chan<int> a(capacity), b(capacity);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  WaitGroup producers;
  producers.Add(kProducers);
  {
    std::vector<std::jthread> ts;
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          // Odd values go to a and even values to b.
          const Chan<int>& ch = (v % 2) ? a : b;
          if (i % 3 == 0) {
            // Non-blocking sends retried: these are the hand-overs to waiting selects.
            while (ch.TrySend(v)) std::this_thread::yield();
          } else {
            EXPECT_FALSE(ch.Send(v));
          }
        }
        producers.Done();
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      ts.emplace_back([&, c] {
        bool aOpen = true, bOpen = true;
        auto take = [&](int v) { seen[v].fetch_add(1); };
        while (aOpen || bOpen) {
          // Consumer 0 drains a with blocking Recv until a is closed, then joins the others in
          // selecting on b alone.
          if (c == 0 && aOpen) {
            auto r = a.Recv();
            if (r.ok())
              take(*r);
            else
              aOpen = false;
            continue;
          }
          // A closed channel is replaced by a nil one, which is never ready; otherwise the closed
          // case would be picked again at once and the loop would spin.
          Selected s = Select(Case(aOpen ? RecvChan<int>(a) : RecvChan<int>(), take),
                              Case(bOpen ? RecvChan<int>(b) : RecvChan<int>(), take));
          // ok false on a taken case means its channel is closed and drained, so that side is
          // marked done.
          if (!s.ok) (s.index == 0 ? aOpen : bOpen) = false;
        }
      });
    }
    // Closing only after every producer has finished means no send meets a closed channel, and
    // consumers see the close only once all values are taken.
    producers.Wait();
    a.Close();
    b.Close();
  }
  // A value counted 0 times was lost, and one counted 2 times was delivered twice.
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

TEST(ChanStress, HandOverExactlyOnce) {
  StressExactlyOnce(0);
}
TEST(ChanStress, BufferedExactlyOnce) {
  StressExactlyOnce(4);
}

// Many selects waiting on one hand-over channel, one sender: each send reaches
// one waiter, never two, and cancellation of the rest loses nothing.
TEST(ChanStress, SendersClaimOneSelectWaiter) {
  constexpr int kValues = 2000;
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> ts;
    for (int r = 0; r < 4; ++r) {
      ts.emplace_back([&] {
        // Nothing is ever sent on this channel; it keeps each select waiting on two channels at
        // once.
        Chan<int> unused;
        while (true) {
          Selected s = Select(ctx, Case(unused), Case(ch, [&](int v) {
                                sum += v;
                                count++;
                              }));
          // After cancel each select returns with err set and the worker exits.
          if (s.err) return;
        }
      });
    }
    for (int v = 1; v <= kValues; ++v) {
      if (v % 2) {
        while (ch.TrySend(v)) std::this_thread::yield();
      } else {
        // Odd values use retried try-sends and even values use blocking sends, so both ways of
        // reaching a waiting select are covered.
        ASSERT_FALSE(ch.Send(v));
      }
    }
    ASSERT_TRUE(Eventually([&] { return count.load() == kValues; }));
    cancel();
  }
  EXPECT_EQ(count.load(), kValues);
  // The sum of 1 to 2000 is 2000 * 2001 / 2 = 2001000; together with the count it shows that each
  // value was taken once.
  EXPECT_EQ(sum.load(), long{kValues} * (kValues + 1) / 2);
}

}  // namespace
}  // namespace lm::base
