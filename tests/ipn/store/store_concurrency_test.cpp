/*
 * Runs writer and reader threads at once against the file-backed and memory state stores, then
 * checks that each key holds the last value its writer wrote. That is "39" after 40 rounds and
 * "199" after 200. The file test reopens the file to read the values back and checks that no
 * temporary file is left beside it. The memory test round-trips its JSON export.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ipn/store/store.h"

namespace lm::ipn::store {
namespace {

namespace fs = std::filesystem;

// Writers of distinct keys and readers of all keys share one store; every
// write reaches the file, and no reader sees a value no writer wrote.
void Hammer(StateStore& s, int writers, int rounds) {
  // jthreads join when the vector is destroyed, so Hammer returns only after every thread has
  // ended.
  std::vector<std::jthread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&s, w, rounds] {
      for (int i = 0; i < rounds; ++i) {
        ASSERT_FALSE(s.WriteState("k" + std::to_string(w), std::to_string(i)));
        // Same bytes again: skipped under the same lock.
        ASSERT_FALSE(s.WriteState("k" + std::to_string(w), std::to_string(i)));
      }
    });
    threads.emplace_back([&s, writers, rounds] {
      for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < writers; ++k) {
          auto v = s.ReadState("k" + std::to_string(k));
          // A key not yet written reads as ErrStateNotExist; any value seen must be one a writer
          // wrote, from 0 to rounds-1.
          if (v.ok())
            ASSERT_LT(std::stoi(*v), rounds);
          else
            ASSERT_TRUE(base::Is(v.error(), ErrStateNotExist));
        }
      }
    });
  }
}

TEST(StoreConcurrencyTest, FileStoreReadersAndWriters) {
  char tmpl[] = "/tmp/store-conc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path path = fs::path(tmpl) / "config.db";
  {
    // Held only in this block, so the first store is released before the file is opened again.
    auto s = NewFileStore({}, path.string());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    Hammer(**s, 4, 40);
  }
  auto reopened = NewFileStore({}, path.string());
  ASSERT_TRUE(reopened.ok());
  for (int w = 0; w < 4; ++w) EXPECT_EQ(*(*reopened)->ReadState("k" + std::to_string(w)), "39");
  // Only config.db remains, so no temporary file from the writes was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmpl), fs::directory_iterator()), 1);
  fs::remove_all(tmpl);
}

TEST(StoreConcurrencyTest, MemStoreReadersAndWriters) {
  MemStore s;
  Hammer(s, 4, 200);
  for (int w = 0; w < 4; ++w) EXPECT_EQ(*s.ReadState("k" + std::to_string(w)), "199");
  auto json = s.ExportToJSON();
  ASSERT_TRUE(json.ok());
  MemStore copy;
  // Loading the export into an empty store and exporting again must give the same bytes.
  ASSERT_FALSE(copy.LoadFromJSON(*json));
  EXPECT_EQ(*copy.ExportToJSON(), *json);
}

}  // namespace
}  // namespace lm::ipn::store
