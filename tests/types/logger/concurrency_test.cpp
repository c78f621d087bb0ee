#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "sink.h"
#include "types/logger/logger.h"

namespace lm::types::logger {
namespace {

using namespace std::chrono_literals;

// Many threads on one limiter: each format passes exactly its burst, warns
// once and counts every other line as dropped, whatever the interleaving.
TEST(RateLimitConcurrency, CountsHoldUnderContention) {
  testing::Sink sink;
  std::atomic<int64_t> nowNs{0};
  Logf logf = RateLimitedFnWithClock(
      sink.logf(), 5s, 5, 100, [&] { return Time{} + std::chrono::nanoseconds(nowNs.load()); });
  constexpr int kThreads = 4, kPerThread = 300;  // 400 lines of each format
  const char* formats[] = {"alpha %d", "beta %d", "gamma %d"};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logf(formats[(t + i) % 3], i);
          logf("peer keys: %s", "k");  // never limited
        }
      });
    }
  }
  std::map<std::string, int> perFormat;
  for (const auto& f : sink.formats()) perFormat[f]++;
  EXPECT_EQ(perFormat["peer keys: %s"], kThreads * kPerThread);
  EXPECT_EQ(perFormat["[RATELIMIT] format(%q)"], 3);
  for (const char* f : formats) EXPECT_EQ(perFormat[f], 5) << f;

  // Each format saw kThreads*kPerThread/3 lines: 5 passed, the rest dropped.
  nowNs += std::chrono::nanoseconds(10s).count();
  sink.take();
  for (const char* f : formats) logf(f, 0);
  int dropped = kThreads * kPerThread / 3 - 5;
  std::vector<std::string> want;
  for (const char* f : formats) {
    want.push_back(base::Sprintf("[RATELIMIT] format(%q) (%d dropped)", f, dropped));
    want.push_back(base::Sprintf(f, 0));
  }
  EXPECT_EQ(sink.take(), want);
}

// Lines from many threads arrive whole, one write each, while the prefix and
// flags change underneath.
TEST(LineLoggerConcurrency, LinesStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  LineLogger l(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
        return base::Error();
      },
      "", 0);
  constexpr int kThreads = 4, kPerThread = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logf logf = l.AsLogf();
        for (int i = 0; i < kPerThread; ++i) logf("thread %d line %d", t, i);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        l.SetPrefix(i % 2 ? "p: " : "");
        l.SetFlags(i % 2 ? LineLogger::kMsgPrefix : 0);
      }
    });
  }
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  std::regex whole(R"((p: )?thread \d line \d+\n)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// Structured records from many threads share the encoder pool: every record
// comes out whole and carries its own thread's values.
TEST(StructuredRecordConcurrency, PooledEncodersServeOneRecordAtATime) {
  testing::Sink sink;
  Logf logf = sink.logf();
  constexpr int kThreads = 4, kPerThread = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logf.JSON(t, "rec", std::vector<std::string>(size_t(i % 7 + 1), std::to_string(t)));
        }
      });
    }
  }
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  const std::string marker("[v\0JSON]", 8);
  std::regex whole(R"re(([0-9])\{"rec":\["([0-9])"(,"\2")*\]\})re");
  for (const auto& line : lines) {
    ASSERT_EQ(line.substr(0, 8), marker) << line;
    std::smatch m;
    std::string rest = line.substr(8);
    ASSERT_TRUE(std::regex_match(rest, m, whole)) << line;
    EXPECT_EQ(m[1], m[2]) << line;
  }
}

}  // namespace
}  // namespace lm::types::logger
