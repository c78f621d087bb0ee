/*
 * Builds and inspects Error values. Plain and wrapping constructors share one immutable Impl, and
 * FromErrno composes "op path: message" text and records the errno. Is walks the cause chain
 * comparing by identity, and also matches the file-system sentinels by errno.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace lm::base {

Error::Error(std::string text)
    : impl_(std::make_shared<const Impl>(Impl{std::move(text), {}, 0})) {}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::move(cause), 0}));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) text.append(op);
  if (!path.empty()) {
    if (!text.empty()) text.push_back(' ');
    text.append(path);
  }
  if (!text.empty()) text.append(": ");
  // System error texts in lower case, as they read inside a longer message
  // ("open /x: no such file or directory").
  std::string msg = std::strerror(errnum);
  // Only the first letter is lowered, and only when the second is not also upper case, so a
  // leading all-caps word such as an acronym keeps its case; "No such file or directory" becomes
  // "no such file or directory".
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  text.append(msg);
  return Error(std::make_shared<const Impl>(Impl{std::move(text), {}, errnum}));
}

const std::string& Error::Text() const {
  // A function-local static, so the returned reference stays valid for nil errors, which have no
  // Impl of their own.
  static const std::string kNil = "<nil>";
  return impl_ ? impl_->text : kNil;
}

namespace {
bool ErrnoMatches(int errnum, const Error& target) {
  if (errnum == 0) return false;
  // Comparison is by identity, so only the sentinel objects themselves select an errno rule; a new
  // Error with the same text matches nothing here.
  if (target == ErrNotExist) return errnum == ENOENT;
  if (target == ErrExist) return errnum == EEXIST || errnum == ENOTEMPTY;
  if (target == ErrPermission) return errnum == EACCES || errnum == EPERM;
  return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e == target || ErrnoMatches(e.Errno(), target)) return true;
  }
  // The loop never runs for a nil err, so the only match left is nil against nil; a nil err never
  // matches a non-nil target.
  return !err && !target;
}

}  // namespace lm::base
