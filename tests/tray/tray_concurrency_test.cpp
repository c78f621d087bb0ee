// The facility core over the memory bridge, across threads: click delivery to a
// waiting thread, the ready and exit callbacks, Quit once, ids under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/context.h"
#include "tray/tray.h"

namespace lm::tray {
namespace {

using namespace std::chrono_literals;

TEST(TrayConcurrency, ClickReachesAWaitingThread) {
  auto bridge = std::make_shared<MemoryBridge>();
  Facility f(bridge);
  MenuItem* a = f.AddMenuItem("A", "");
  MenuItem* b = f.AddMenuItem("B", "");

  std::atomic<int> got{0};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  std::thread listener([&, ctx = ctx] {
    if (a->ClickedCh.Recv(ctx).ok()) got++;
  });
  // The hand-over succeeds only once the listener waits; click until it does.
  while (got == 0 && !ctx.Err()) {
    bridge->Click(b->ID());  // nobody listens to B: always lost
    bridge->Click(a->ID());
    std::this_thread::sleep_for(1ms);
  }
  listener.join();
  cancel();
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(base::Is(b->ClickedCh.TryRecv().error(), base::ErrWouldBlock));
}

TEST(TrayConcurrency, RunCallsReadyOnItsOwnThreadAndQuitsOnce) {
  auto bridge = std::make_shared<MemoryBridge>();
  Facility f(bridge);
  std::atomic<int> ready{0}, exited{0};
  std::thread::id loopThread = std::this_thread::get_id(), readyThread, exitThread;
  std::atomic<uint32_t> itemID{0};

  int rc = f.Run(
      [&] {
        readyThread = std::this_thread::get_id();
        ready++;
        // onReady may build the menu and then end the application, twice.
        itemID = f.AddMenuItem("Exit", "")->ID();
        f.Quit();
        f.Quit();
      },
      [&] {
        exitThread = std::this_thread::get_id();
        exited++;
      });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(bridge->Registered());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(bridge->QuitCalls(), 1);
  EXPECT_NE(readyThread, loopThread);
  EXPECT_EQ(exitThread, loopThread);  // the exit handler runs on the loop's thread
  EXPECT_EQ(itemID, 1u);
  f.Quit();
  EXPECT_EQ(bridge->QuitCalls(), 1);
  EXPECT_EQ(exited, 1);
}

TEST(TrayConcurrency, WithoutCallbacksRunStillEnds) {
  auto bridge = std::make_shared<MemoryBridge>();
  Facility f(bridge);
  std::thread quitter([&] {
    while (!bridge->LoopRunning()) std::this_thread::sleep_for(1ms);
    f.Quit();
  });
  EXPECT_EQ(f.Run(nullptr, nullptr), 0);
  quitter.join();
}

TEST(TrayConcurrency, ReadyThatNeverComesDoesNotRunOnReady) {
  std::atomic<bool> ran{false};
  {
    auto bridge = std::make_shared<MemoryBridge>();
    Facility f(bridge);
    f.Register([&] { ran = true; }, nullptr);
    // No loop runs: the facility ends with its ready thread still waiting.
  }
  EXPECT_FALSE(ran);
}

TEST(TrayConcurrency, IDsAreUniqueAcrossThreads) {
  auto bridge = std::make_shared<MemoryBridge>();
  Facility f(bridge);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<uint32_t> ids;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        if ((i + t) % 5 == 0) {
          f.AddSeparator();
          continue;
        }
        MenuItem* m = f.AddMenuItem("x", "");
        std::lock_guard lock(mu);
        ids.insert(m->ID());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every id from 1 to the total was handed out exactly once, items and
  // separators together.
  std::vector<MemoryBridge::Item> menu = bridge->Menu();
  ASSERT_EQ(menu.size(), static_cast<size_t>(kThreads * kEach));
  std::set<uint32_t> all;
  for (const auto& it : menu) all.insert(it.id);
  EXPECT_EQ(all.size(), menu.size());
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(kThreads * kEach));
  for (uint32_t id : ids) EXPECT_NE(f.Find(id), nullptr);
}

// Clicks on an item while another thread makes it and changes its title:
// each click is logged for an unknown id (before the item exists) or taken
// into the item's queue with its id, none lost, none doubled; the bridge ends
// with the last title.
TEST(TrayConcurrency, ClicksWhileItemsChange) {
  auto bridge = std::make_shared<MemoryBridge>();
  std::atomic<int> unknown{0};
  Facility f(bridge, [&](std::string_view, base::Args) { unknown++; });
  MenuItem* a = f.AddMenuItem("A", "");
  constexpr int kMaxClicks = 100000;
  ClickQueue clicks(kMaxClicks);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0}, taken{0}, lost{0}, refused{0};
  std::thread clicker([&] {
    while (!stop && made < kMaxClicks) {
      switch (bridge->Click(a->ID() + 1)) {  // the item made below, or an unknown id
        case MemoryBridge::Clicked::kTaken: taken++; break;
        case MemoryBridge::Clicked::kLost: lost++; break;
        case MemoryBridge::Clicked::kRefused: refused++; break;
      }
      made++;
    }
  });
  MenuItem* b = a->AddSubMenuItem("b", "", ItemKind::kPlain, false, clicks);
  ASSERT_EQ(b->ID(), a->ID() + 1);
  // At least 200 title changes, and at least 200 clicks after the item exists.
  const int before = made;
  for (int i = 0; i < 200 || (made < before + 200 && made < kMaxClicks); i++) {
    b->SetTitle(i % 2 ? "B" : "b");
  }
  b->SetTitle("B");
  stop = true;
  clicker.join();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(taken + lost, made.load());
  EXPECT_EQ(lost.load(), unknown.load()) << "a click on the item once it existed was lost";
  EXPECT_GE(taken.load(), 1);
  int queued = 0;
  for (auto id = clicks.TryRecv(); id.ok(); id = clicks.TryRecv()) {
    EXPECT_EQ(*id, b->ID());
    queued++;
  }
  EXPECT_EQ(queued, taken.load());
  EXPECT_EQ(bridge->Get(b->ID())->title, "B");
}

// Clicks arrive on the user interface thread while another thread makes and
// removes items, singly and in batches: a click finds an item or logs an
// unknown id, and never touches a freed one.
TEST(TrayConcurrency, ClicksWhileItemsAreRemoved) {
  auto bridge = std::make_shared<MemoryBridge>();
  std::atomic<int> unknown{0};
  Facility f(bridge, [&](std::string_view, base::Args) { unknown++; });
  ClickQueue clicks(4);
  MenuItem* list = f.AddMenuItem("Network Devices", "");
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> newest{list->ID()};
  std::thread clicker([&] {
    while (!stop) {
      uint32_t top = newest;
      for (uint32_t id = top > 8 ? top - 8 : 1; id <= top; id++) bridge->Click(id);
      (void)clicks.TryRecv();
    }
  });
  std::vector<MenuItem*> live;
  for (int round = 0; round < 200; round++) {
    MenuBatch batch(f);
    for (int i = 0; i < 3; i++) {
      live.push_back(list->AddSubMenuItem("x", "", ItemKind::kPlain, false, clicks));
      newest = live.back()->ID();
    }
    for (int i = 0; i < 2; i++) {
      live.front()->Remove();
      live.erase(live.begin());
    }
  }
  stop = true;
  clicker.join();
  EXPECT_EQ(f.ItemCount(), live.size() + 1);
  EXPECT_EQ(bridge->Menu()[0].submenu.size(), live.size());
}

}  // namespace
}  // namespace lm::tray
