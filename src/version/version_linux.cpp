#include <limits.h>
#include <unistd.h>

#include <string>

#include "version/version.h"

namespace lm::version {

std::string executablePath() {
  // The kernel gives the absolute path of the running image.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  // A file replaced or removed after start is shown with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace lm::version
