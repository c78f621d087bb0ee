/*
 * Tests for EventBus, which hands a published event to every handler subscribed to that event's
 * topic. Subscribe and Unsubscribe return an Error that is false on success. Publish runs the
 * handlers in subscription order on the calling thread while it holds the bus lock, so a handler
 * that blocks also blocks Unsubscribe. Unsubscribe matches a lambda by its closure type and a
 * function pointer by its address, and it removes the first match.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/conc_util.h"

namespace lm::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

struct Event {
  int n = 0;
};

// Handlers made by this one lambda expression share a type, whatever they capture.
auto Tagged(std::vector<std::string>& log, std::string tag) {
  // Captures log by reference, so the vector must outlive every bus that holds the handler; tag is
  // copied into the closure but plays no part when Unsubscribe looks for a match.
  return [&log, tag](const Event& e) { log.push_back(tag + std::to_string(e.n)); };
}

// FreeA and FreeB write here because plain functions capture nothing; the test that subscribes
// them sets it first and resets it to null afterwards.
std::vector<std::string>* gLog = nullptr;
void FreeA(const Event& e) {
  gLog->push_back("freeA" + std::to_string(e.n));
}
void FreeB(const Event& e) {
  gLog->push_back("freeB" + std::to_string(e.n));
}

TEST(EventBus, CallsHandlersInOrderOnThePublishersThread) {
  EventBus<Event> bus;
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  // The "other" subscription must not run: Publish reaches only handlers of the exact topic, so
  // the log holds only entries from a, b and c.
  ASSERT_FALSE(bus.Subscribe("t", Tagged(log, "a")));
  ASSERT_FALSE(bus.Subscribe("t", [&](const Event& e) {
    log.push_back("b" + std::to_string(e.n));
    threads.push_back(std::this_thread::get_id());
  }));
  ASSERT_FALSE(bus.Subscribe("t", Tagged(log, "c")));
  ASSERT_FALSE(bus.Subscribe("other", Tagged(log, "x")));

  bus.Publish("t", Event{1});
  bus.Publish("t", Event{2});
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
  // The two Publish calls ran the recording handler twice, and both times on this thread, so
  // delivery is synchronous.
  EXPECT_EQ(threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));

  log.clear();
  bus.Publish("nobody", Event{3});  // a topic without handlers: nothing happens
  EXPECT_TRUE(log.empty());
}

TEST(EventBus, UnsubscribeFindsHandlerByTypeNotCaptures) {
  EventBus<Event> bus;
  std::vector<std::string> log;
  auto other = [&](const Event& e) { log.push_back("o" + std::to_string(e.n)); };
  bus.Subscribe("t", Tagged(log, "first"));
  bus.Subscribe("t", other);
  bus.Subscribe("t", Tagged(log, "second"));

  // A handler from the same expression with different data removes the first match.
  EXPECT_FALSE(bus.Unsubscribe("t", Tagged(log, "unrelated")));
  bus.Publish("t", Event{1});
  EXPECT_EQ(log, (std::vector<std::string>{"o1", "second1"}));

  // The remaining Tagged handler, "second", is removed the same way, then other, which leaves the
  // topic empty.
  EXPECT_FALSE(bus.Unsubscribe("t", Tagged(log, "")));
  EXPECT_FALSE(bus.Unsubscribe("t", other));
  log.clear();
  bus.Publish("t", Event{2});
  EXPECT_TRUE(log.empty());

  Error err = bus.Unsubscribe("t", other);
  ASSERT_TRUE(err);
  // Removing the same handler a second time fails with this text, and so does removal from a topic
  // that was never subscribed to.
  EXPECT_EQ(err.Text(), "unsubscribe from \"t\": no such handler");
  EXPECT_TRUE(bus.Unsubscribe("never", other));
}

TEST(EventBus, FunctionPointersAreIdentifiedByAddress) {
  EventBus<Event> bus;
  std::vector<std::string> log;
  gLog = &log;
  bus.Subscribe("t", FreeA);
  bus.Subscribe("t", &FreeB);
  // Both functions have the type void(*)(const Event&), so matching by type alone would take FreeA
  // first; the result shows that the address decides.
  EXPECT_FALSE(bus.Unsubscribe("t", FreeB)) << "same type as FreeA, other code";
  bus.Publish("t", Event{1});
  EXPECT_EQ(log, (std::vector<std::string>{"freeA1"}));
  EXPECT_TRUE(bus.Unsubscribe("t", FreeB));

  void (*nil)(const Event&) = nullptr;
  // A null function pointer is refused with an error instead of being stored.
  EXPECT_TRUE(bus.Subscribe("t", nil));
  gLog = nullptr;
}

// A handler that waits for room in a queue, as a window's delivery does: the
// publisher stalls while the queue is full, and the subscriber's clean-up
// cancels its scope before unsubscribing so that the stalled delivery ends.
TEST(EventBus, BlockedDeliveryHoldsTheBusUntilItsScopeEnds) {
  EventBus<Event> bus;
  // Capacity 2: the first two events fit, and the third makes Send wait for room until scope is
  // canceled.
  Chan<Event> queue(2);
  auto [scope, cancel] = WithCancel(Background());
  // Send's result is discarded, so after cancel the third event is simply lost, which the checks
  // at the end rely on.
  auto delivery = [queue, scope = scope](const Event& e) { (void)queue.Send(scope, e); };
  ASSERT_FALSE(bus.Subscribe("main:notification", delivery));

  std::atomic<bool> published{false}, unsubscribed{false};
  std::jthread publisher([&] {
    for (int i = 1; i <= 3; ++i) bus.Publish("main:notification", Event{i});
    published = true;
  });
  // Waiting for both slots to fill ensures the publisher is inside the third delivery before the
  // remover starts.
  ASSERT_TRUE(Eventually([&] { return queue.Len() == 2; }));
  std::jthread remover([&] {
    EXPECT_FALSE(bus.Unsubscribe("main:notification", delivery));
    unsubscribed = true;
  });
  // The 20ms gives both threads a chance to finish; neither may, because the publisher holds the
  // bus lock while Send waits.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(published.load()) << "the third delivery should wait for room";
  EXPECT_FALSE(unsubscribed.load()) << "the bus lock is held during delivery";

  // Cancelling ends the stalled Send, so Publish returns and releases the lock, and only then can
  // Unsubscribe proceed.
  cancel();
  publisher.join();
  remover.join();
  EXPECT_TRUE(published.load());
  EXPECT_TRUE(unsubscribed.load());
  EXPECT_EQ(queue.TryRecv()->n, 1);
  EXPECT_EQ(queue.TryRecv()->n, 2);
  EXPECT_EQ(queue.TryRecv().error(), ErrWouldBlock) << "the third was dropped";
}

TEST(EventBusStress, ConcurrentPublishAndSubscriptions) {
  EventBus<Event> bus;
  std::atomic<long> total{0};
  auto counter = [&total](const Event& e) { total += e.n; };
  {
    std::vector<std::jthread> ts;
    for (int p = 0; p < 3; ++p) {
      ts.emplace_back([&] {
        for (int i = 0; i < 500; ++i) bus.Publish("t", Event{1});
      });
    }
    ts.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        bus.Subscribe("t", counter);
        bus.Unsubscribe("t", counter);
      }
    });
  }
  // The jthreads were joined at the close of the block above, so the churn is over; for the total
  // to rise by exactly 5, exactly one counter must now be subscribed.
  bus.Subscribe("t", counter);
  long before = total.load();
  bus.Publish("t", Event{5});
  EXPECT_EQ(total.load(), before + 5);
}

}  // namespace
}  // namespace lm::base
