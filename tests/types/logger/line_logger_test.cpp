/*
 * Tests LineLogger, which formats each call into one line, adds an optional prefix and a date,
 * time or microsecond stamp chosen by its flags, and hands the line to a Writer callback. The
 * writers here collect lines in memory, write to a pipe or write to standard error. Fatal calls
 * are checked in child processes because they exit with status 1. The process-wide Std logger and
 * the conversion of Logf into a plain function are checked as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "types/logger/logger.h"

namespace lm::types::logger {
namespace {

using ::testing::ElementsAre;

// A logger writing into a list of lines.
struct Captured {
  // Each writer call appends one complete line, newline included.
  std::vector<std::string> lines;
  LineLogger::Writer writer() {
    // The writer captures this, so the Captured must outlive any logger that uses it.
    return [this](std::string_view line) {
      lines.emplace_back(line);
      return base::Error();
    };
  }
};

TEST(LineLogger, AddsANewlineOnlyWhenMissing) {
  Captured c;
  LineLogger l(c.writer(), "", 0);
  l.Printf("a %d", 1);
  // A message ending in a newline is kept as is; an empty one becomes a single newline, and two
  // trailing newlines are both kept.
  l.Printf("b\n");
  l.Printf("");
  l.Printf("c\n\n");
  EXPECT_THAT(c.lines, ElementsAre("a 1\n", "b\n", "\n", "c\n\n"));
}

TEST(LineLogger, PrintAndPrintlnSpacing) {
  Captured c;
  LineLogger l(c.writer(), "", 0);
  l.Println("Instance lock", "/tmp/x/running.lock");
  l.Println(1, 2, "three");
  // Print puts a space only between two adjacent operands that are not strings, so a1 2be has one
  // only between 1 and 2 and two errors give e1 e2; Println spaces every pair.
  l.Print("a", 1, 2, "b", base::Error("e"));
  l.Print(base::Error("e1"), base::Error("e2"));
  l.Println();
  EXPECT_THAT(c.lines, ElementsAre("Instance lock /tmp/x/running.lock\n", "1 2 three\n", "a1 2be\n",
                                   "e1 e2\n", "\n"));
}

TEST(LineLogger, PrefixAndFlags) {
  Captured c;
  // With kDate and kTime the prefix leads, followed by the stamp.
  LineLogger l(c.writer(), "pfx: ", LineLogger::kDate | LineLogger::kTime);
  l.Printf("one");
  // kMsgPrefix moves the prefix after the stamp, and kMicroseconds appends six fractional digits
  // to the time.
  l.SetFlags(LineLogger::kDate | LineLogger::kMicroseconds | LineLogger::kMsgPrefix);
  l.Printf("two");
  // kTime without kDate gives the time alone; kUTC changes only the zone.
  l.SetFlags(LineLogger::kTime | LineLogger::kUTC);
  l.SetPrefix("");
  l.Printf("three");
  l.SetFlags(0);
  l.Printf("four");
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_TRUE(
      std::regex_match(c.lines[0], std::regex(R"(pfx: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d one\n)")))
      << c.lines[0];
  EXPECT_TRUE(std::regex_match(c.lines[1],
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} pfx: two\n)")))
      << c.lines[1];
  EXPECT_TRUE(std::regex_match(c.lines[2], std::regex(R"(\d\d:\d\d:\d\d three\n)"))) << c.lines[2];
  EXPECT_EQ(c.lines[3], "four\n");
  // Flags and Prefix report the values set last.
  EXPECT_EQ(l.Flags(), 0);
  EXPECT_EQ(l.Prefix(), "");
}

TEST(LineLogger, UTCTimeMatchesTheClock) {
  Captured c;
  LineLogger l(c.writer(), "", LineLogger::kDate | LineLogger::kTime | LineLogger::kUTC);
  time_t before = ::time(nullptr);
  l.Printf("x");
  time_t after = ::time(nullptr);
  // The expected line is built with gmtime_r, and both times are tried because the second may tick
  // over between before and after.
  auto stamp = [](time_t t) {
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    return std::string(buf);
  };
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_TRUE(c.lines[0] == stamp(before) || c.lines[0] == stamp(after)) << c.lines[0];
}

TEST(LineLogger, OutputReportsTheWritersError) {
  LineLogger l([](std::string_view) { return base::Error("disk full"); }, "", 0);
  // Output returns whatever error the writer gives; after SetOutput the new writer is used, and
  // its success reads false.
  EXPECT_EQ(l.Output("x").Text(), "disk full");
  Captured c;
  l.SetOutput(c.writer());
  EXPECT_FALSE(l.Output("y"));
  EXPECT_THAT(c.lines, ElementsAre("y\n"));
}

TEST(LineLogger, AsLogf) {
  Captured c;
  LineLogger l(c.writer(), "p ", 0);
  Logf logf = l.AsLogf();
  // The Logf goes through the same prefix, and %q quotes its argument.
  logf("%s=%q", "k", "v");
  EXPECT_THAT(c.lines, ElementsAre("p k=\"v\"\n"));
}

TEST(LineLogger, FdWriter) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  LineLogger l(FdWriter(p[1]), "", 0);
  l.Printf("through %s", "a pipe");
  ::close(p[1]);
  char buf[64];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "through a pipe\n");
  // The same writer on the now-closed descriptor returns a write error, which tests true.
  EXPECT_TRUE(FdWriter(p[1])("x"));  // a closed descriptor: the write error
}

TEST(LineLogger, StdStartsOnStandardErrorWithDateAndTime) {
  // Std starts with kStdFlags and no prefix; its output is matched in a child process, and
  // std::_Exit ends that child without running exit handlers.
  EXPECT_EQ(Std().Flags(), LineLogger::kStdFlags);
  EXPECT_EQ(Std().Prefix(), "");
  EXPECT_EXIT(
      {
        Std().Printf("to %s", "stderr");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} to stderr\n");
}

TEST(LineLoggerDeathTest, FatalWritesTheMessageThenExitsWithOne) {
  // The flags are cleared only inside the child, so the anchored pattern sees the bare message,
  // with %v formatting the string like %s.
  EXPECT_EXIT(
      {
        Std().SetFlags(0);
        Std().Fatalf("%s not available on %v", "/install", "linux");
      },
      ::testing::ExitedWithCode(1), "^/install not available on linux\n$");
  // Fatal with an error and Fatalln with operands also write their line, then exit with status 1.
  EXPECT_EXIT(
      {
        LineLogger l(FdWriter(STDERR_FILENO), "", 0);
        l.Fatal(base::Error("sub-command failed"));
      },
      ::testing::ExitedWithCode(1), "sub-command failed\n");
  EXPECT_EXIT(
      {
        LineLogger l(FdWriter(STDERR_FILENO), "", 0);
        l.Fatalln("Failed", 3);
      },
      ::testing::ExitedWithCode(1), "Failed 3\n");
}

}  // namespace
}  // namespace lm::types::logger

namespace lm::types::logger {
namespace {

// A Logf stored where a plain function of (format, argument list) is expected
// passes the argument list on, not as one argument.
TEST(Logf, ServesAsAFunctionOfFormatAndArgs) {
  std::string got;
  Logf sink([&](std::string_view f, base::Args a) { got = base::Sprintfv(f, a); });
  // A Logf converts to a std::function taking a format and an argument list.
  std::function<void(std::string_view, base::Args)> fn = sink;
  const base::Arg args[] = {base::Arg(3), base::Arg("x")};
  // The array becomes the base::Args list, so formatting sees two arguments rather than one.
  fn("n=%d s=%s", args);
  EXPECT_EQ(got, "n=3 s=x");
}

}  // namespace
}  // namespace lm::types::logger
