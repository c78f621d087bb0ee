// Reading what a child process writes to a pipe, for tests.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace lm::testutil {

// Appends what arrives on fd to `seen` until `seen` holds `text`. False at end
// of stream or after 60 s without data (the test's own write end may keep the
// pipe open). A child on a loaded machine may take long to start, so tests
// wait for what it says rather than sleep.
inline bool ReadUntil(int fd, std::string& seen, std::string_view text) {
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 60'000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  return true;
}

}  // namespace lm::testutil
