// The memory prefix: figures from the allocator, /proc and getrusage.

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "types/logger/logger.h"

namespace lm::types::logger {

namespace {

constexpr double kMiB = 1048576.0;

// Bytes of the main thread's stack in use (VmStk), 0 when unreadable.
double stackInUse() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmStk:", 6) == 0) {
      kib = std::strtod(line + 6, nullptr);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Bytes of heap in use: small blocks handed out plus the large blocks the
// allocator maps on their own.
double heapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks) + static_cast<double>(mi.hblkhd);
}

// The largest resident set size so far, in bytes (the kernel reports KiB); 0
// when the query fails.
double maxRSS() {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_maxrss) * 1024;
}

}  // namespace

Logf RusagePrefixLog(Logf logf) {
  return Logf([logf = std::move(logf)](std::string_view format, base::Args args) {
    double inUse = (heapInUse() + stackInUse()) / kMiB;
    double rss = maxRSS() / kMiB;
    std::string prefixed = base::Sprintf("%.1fM/%.1fM %s", inUse, rss, format);
    logf.Logv(prefixed, args);
  });
}

}  // namespace lm::types::logger
