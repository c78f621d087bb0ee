#include "cmd/larkmesh-gui/debug_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "testutil/threads.h"

namespace lm::cmd::larkmesh_gui {
namespace {

// The listener serves many clients at once from its fixed threads, and its
// owner takes them all back.
TEST(DebugListener, ServesFromAFixedNumberOfThreads) {
  int before = testutil::ThreadCount();
  std::vector<std::string> reports;
  std::mutex mu;
  auto report = [&](const std::string& s) {
    std::lock_guard lock(mu);
    reports.push_back(s);
  };
  {
    auto l = StartDebugListener(0, report);
    ASSERT_GT(l->port(), 0);
    // The worker starts with the accept loop.
    for (int i = 0; i < 500 && testutil::ThreadCount() < before + kDebugListenerThreads; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testutil::ThreadCount(), before + kDebugListenerThreads);

    std::vector<std::jthread> clients;
    std::mutex resultsMu;
    std::vector<int> statuses;
    for (int i = 0; i < 8; i++) {
      clients.emplace_back([&, port = l->port()] {
        httplib::Client c("127.0.0.1", port);
        for (const char* path : {"/debug/pprof/", "/debug/pprof/threads", "/other"}) {
          auto res = c.Get(path);
          std::lock_guard lock(resultsMu);
          statuses.push_back(res ? res->status : -1);
        }
      });
    }
    clients.clear();
    ASSERT_EQ(statuses.size(), 24u);
    for (size_t i = 0; i < statuses.size(); i++) {
      EXPECT_EQ(statuses[i] == 200 || statuses[i] == 404, true) << statuses[i];
    }
    // The clients' threads are gone; the listener's are as many as before.
    EXPECT_EQ(testutil::ThreadCount(), before + kDebugListenerThreads);

    // A second listener on the same port (a second process of the program)
    // fails once and keeps no thread.
    int mid = testutil::ThreadCount();
    auto second = StartDebugListener(l->port(), report);
    EXPECT_EQ(second->port(), 0);
    EXPECT_EQ(testutil::ThreadCount(), mid);
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], base::Sprintf("listen tcp 127.0.0.1:%d: bind: address already in use",
                                        l->port()));
  }
  EXPECT_EQ(testutil::ThreadCount(), before);
  EXPECT_EQ(reports.size(), 1u) << "stopping by its owner is not a failure";
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
