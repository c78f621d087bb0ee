/*
 * Stress-tests Filch with four writer threads, each writing 2000 numbered lines, while one reader
 * thread polls TryReadLine. The reader checks that every line arrives whole with its LF and in its
 * writer's order. The plain counters are touched only by the reader, and the checks read them
 * after all threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "logtail/filch/filch.h"
#include "testutil/scoped.h"

namespace lm::logtail::filch {
namespace {

// Writers on several threads and the reader on its own: every line is read
// exactly once, whole, and each writer's lines in the order written.
TEST(FilchConcurrency, WritersAndReaderTogether) {
  testutil::TempDir dir("filch");
  auto made = Filch::New(dir / "larkmesh-gui");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  Filch& f = **made;

  constexpr int kWriters = 4, kPerWriter = 2000;
  std::atomic<bool> writeFailed{false};
  std::vector<int> next(kWriters, 0);
  std::vector<std::string> bad;
  int got = 0;
  {
    // Each jthread joins on destruction at the closing brace, so the expectations below see the
    // reader's final state.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          // A failed write sets the flag that ends the reader's loop, which would otherwise poll
          // forever for lines that never arrive.
          if (f.Write(base::Sprintf("writer %d line %d", w, i), nullptr)) writeFailed = true;
        }
      });
    }
    threads.emplace_back([&] {
      std::string line;
      while (got < kWriters * kPerWriter && !writeFailed) {
        if (base::Error err = f.TryReadLine(line)) {
          bad.push_back("ERR " + err.Text());
          return;
        }
        if (line.empty()) {
          std::this_thread::yield();
          continue;
        }
        int w = -1, i = -1;
        // sscanf treats the "\n" as any whitespace, so the exact comparison with the reformatted
        // text also rejects lines with wrong trailing bytes.
        if (std::sscanf(line.c_str(), "writer %d line %d\n", &w, &i) != 2 || w < 0 ||
            w >= kWriters || i != next[w] || line != base::Sprintf("writer %d line %d\n", w, i)) {
          bad.push_back(line);
          return;
        }
        next[w]++;
        got++;
      }
    });
  }
  EXPECT_FALSE(writeFailed);
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_EQ(got, kWriters * kPerWriter);
  std::string line;
  // Once all 8000 lines are read, a further read gives no error and an empty line.
  EXPECT_FALSE(f.TryReadLine(line));
  EXPECT_EQ(line, "");
}

}  // namespace
}  // namespace lm::logtail::filch
