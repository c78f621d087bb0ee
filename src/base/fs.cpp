/*
 * Creates a directory and its missing parents by first recursing on the text before the last slash
 * and then calling mkdir, so each parent exists before its child is made.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace lm::base {

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", dir);
  }
  // Trailing slashes are skipped and slash > 0 stops at the root, e.g. "/a/b/" recurses on "/a",
  // which does not recurse further.
  size_t end = dir.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = dir.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (Error err = MkdirAll(dir.substr(0, slash), mode)) return err;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it in between.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(e, "mkdir", dir);
  }
  return {};
}

}  // namespace lm::base
