// ReadWhole: a file that cannot be read to its end is an error value, never an
// exception. Reading a directory fails the way a /proc file of a process that
// ends mid-read does (the read itself fails), where a stream-based reader
// throws std::ios_failure ("basic_filebuf::underflow error reading the file").
#include "testutil/read_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lm::testutil {
namespace {

TEST(ReadWhole, BytesOrAnErrorNamingThePath) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("read-whole-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/file", std::ios::binary) << std::string("a\0b\n", 4);

  // A child that has ended and been reaped: its /proc files are gone.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = "/proc/" + std::to_string(child) + "/status";

  struct Case {
    std::string path;
    std::string bytes;  // when read
    std::string error;  // otherwise
  } cases[] = {
      {dir + "/file", std::string("a\0b\n", 4), ""},
      {"/proc/self/stat", "", ""},  // (any bytes: read through to the end)
      {dir + "/missing", "", "open " + dir + "/missing: no such file or directory"},
      {dir, "", "read " + dir + ": is a directory"},
      {gone, "", "open " + gone + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> r = base::Result<std::string>(base::Error("not run"));
    EXPECT_NO_THROW(r = ReadWhole(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      if (!c.bytes.empty()) {
        EXPECT_EQ(*r, c.bytes);
      } else {
        EXPECT_EQ(r->back(), '\n');
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lm::testutil
