// Errors as values: a text and an optional cause, compared by identity.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lm::base {

// An error value. A default-constructed Error is "nil": no error. Errors are
// immutable and cheap to copy; two Errors are equal when they are the same
// error (the same creation), never because their texts match.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // An error with its own text that keeps `cause` as the next link of its chain
  // (what "%w" does in Errorf).
  static Error Wrap(std::string text, Error cause);

  // An error for a failed system call: "<op> <path>: <strerror>", or the parts
  // that are present. Is() maps ENOENT to ErrNotExist, EEXIST to ErrExist and
  // EACCES/EPERM to ErrPermission.
  static Error FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

  explicit operator bool() const { return impl_ != nullptr; }

  // The error's text; "<nil>" for no error (as printed by %v).
  const std::string& Text() const;
  std::string String() const { return Text(); }

  // The next link of the chain, nil when there is none.
  Error Cause() const;
  // The errno this link was made from, 0 when none.
  int Errno() const;

  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string text;
  Error cause;
  int errnum = 0;
};

inline Error Error::Cause() const {
  return impl_ ? impl_->cause : Error();
}
inline int Error::Errno() const {
  return impl_ ? impl_->errnum : 0;
}

// Reports whether err or any error in its cause chain is target, or (for the
// file-system sentinels) was made from a matching errno.
bool Is(const Error& err, const Error& target);

// The standard conditions.
inline const Error ErrEOF{"EOF"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
inline const Error ErrNotExist{"file does not exist"};
inline const Error ErrExist{"file already exists"};
inline const Error ErrPermission{"permission denied"};
inline const Error ErrClosed{"use of closed network connection"};
inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

// A value or an error. The error is never nil when there is no value.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT: implicit
    assert(std::get<1>(v_) && "Result made from a nil error");
  }

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, or nil when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lm::base
