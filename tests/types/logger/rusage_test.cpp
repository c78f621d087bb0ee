#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "sink.h"
#include "types/logger/logger.h"

namespace lm::types::logger {
namespace {

// The peak resident set size as /proc reports it, in MiB.
double peakRSSFromProc() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  }
  std::fclose(f);
  return kib / 1024;
}

TEST(RusagePrefixLog, PrefixesMemoryFiguresAndKeepsTheArguments) {
  testing::Sink sink;
  Logf logf = RusagePrefixLog(sink.logf());
  logf("peer %s has %d%% of %v", "a", 50, "b");
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(lines[0], m, std::regex(R"((\d+\.\d)M/(\d+\.\d)M peer a has 50% of b)")))
      << lines[0];
  // The resident figure is in MiB, whatever unit the kernel reports it in.
  double rss = std::stod(m[2].str());
  double proc = peakRSSFromProc();
  ASSERT_GT(proc, 1.0);
  EXPECT_GT(rss, proc / 2) << lines[0];
  EXPECT_LT(rss, proc * 2 + 1) << lines[0];
}

}  // namespace
}  // namespace lm::types::logger
