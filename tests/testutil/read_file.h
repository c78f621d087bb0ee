// Reading a whole file without exceptions, for files that may vanish while
// they are read: /proc/<pid>/... of a process that ends meanwhile fails with
// "No such process" (or "No such file or directory" once it is reaped).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/error.h"

namespace lm::testutil {

// The file's bytes, or an error naming the path and the system's reason when it
// cannot be opened or read to its end. Never throws.
inline base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Error::FromErrno(e, "read", path);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace lm::testutil
