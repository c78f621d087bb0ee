// Log functions: the Logf value every component logs through, the rate
// limiter and memory prefix built around it, structured records, and the
// process-wide line logger.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"

namespace lm::types::logger {

using Time = std::chrono::system_clock::time_point;

// The format of a structured record line: a marker the uploader recognises
// ('[', 'v', NUL, 'J', 'S', 'O', 'N', ']'), the level digit and the record.
inline constexpr std::string_view kJSONRecordFormat{"[v\0JSON]%d%s", 12};

// A printf-style log function: a format text and its arguments, no result.
// An empty Logf discards what it is given.
//
//   logf("peer %v: %d bytes", peer, n);
class Logf {
 public:
  using Func = std::function<void(std::string_view format, base::Args args)>;

  Logf() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, Logf> &&
           std::is_invocable_v<F&, std::string_view, base::Args>) Logf(F&& fn)
      : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit, lambdas are Logfs

  template <class... A>
  void operator()(std::string_view format, const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Logv(format, args);
  }
  // An argument list passed on as it is (so a Logf also serves where a
  // std::function<void(std::string_view, base::Args)> is expected).
  void operator()(std::string_view format, base::Args args) const { Logv(format, args); }
  void Logv(std::string_view format, base::Args args) const {
    if (fn_) fn_(format, args);
  }

  // Writes one structured record {"<recType>":<v as JSON>} at the given level
  // (modulo 10) behind the record marker. A value that cannot be encoded gives
  // an "[unexpected]" line naming the record type, the value's type and the
  // error instead.
  template <class T>
  void JSON(int level, std::string_view recType, const T& v) const;

  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Func fn_;
};

// Wraps logf so that each distinct format text may write a burst of lines and
// then one line per period f, with a "[RATELIMIT]" warning when it starts to be
// held back and the number dropped when it passes again. The limiter tracks the
// maxCache most recently used formats. Formats that contain one of a few
// well-known chatty prefixes are never limited. With LM_DEBUG_LOG_RATE=all (read
// once per process) logf is returned as it is. f must be positive.
Logf RateLimitedFnWithClock(Logf logf, std::chrono::nanoseconds f, int burst, int maxCache,
                            std::function<Time()> timeNow);

// Wraps logf so that every line starts with the heap and stack in use and the
// maximum resident set size, in MiB: "12.3M/45.6M <line>".
Logf RusagePrefixLog(Logf logf);

// ---- the process-wide line logger ----

// A logger of whole lines: each write is one line, prefixed with an optional
// date and time and a prefix text, ended with a newline when it has none, and
// handed to the output in one piece. Safe for concurrent use; the output is
// called under the logger's lock and must not log through the same logger.
class LineLogger {
 public:
  // Header flags, combined with |.
  static constexpr int kDate = 1;          // local date: 2009/01/23
  static constexpr int kTime = 2;          // local time: 01:23:23
  static constexpr int kMicroseconds = 4;  // time with microseconds: 01:23:23.123123
  static constexpr int kUTC = 8;           // date and time in UTC instead of local time
  static constexpr int kMsgPrefix = 16;    // prefix after the date and time, not before
  static constexpr int kStdFlags = kDate | kTime;

  // Takes one complete line (ending in a newline).
  using Writer = std::function<base::Error(std::string_view line)>;

  LineLogger(Writer out, std::string prefix, int flags);

  void SetOutput(Writer out);
  void SetPrefix(std::string prefix);
  std::string Prefix() const;
  void SetFlags(int flags);
  int Flags() const;

  // Writes msg as one line.
  base::Error Output(std::string_view msg) const;

  // Formats like Sprintf.
  template <class... A>
  void Printf(std::string_view format, const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Printv(format, args);
  }
  // The operands' default forms, separated by spaces.
  template <class... A>
  void Println(const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Printlnv(args);
  }
  // The operands' default forms, with a space between two operands when
  // neither is a text.
  template <class... A>
  void Print(const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Printsv(args);
  }

  // Like the above, then end the process with exit status 1.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Fatalv(format, args);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Fatallnv(args);
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    Fatalsv(args);
  }

  void Printv(std::string_view format, base::Args args) const;
  void Printlnv(base::Args args) const;
  void Printsv(base::Args args) const;
  [[noreturn]] void Fatalv(std::string_view format, base::Args args) const;
  [[noreturn]] void Fatallnv(base::Args args) const;
  [[noreturn]] void Fatalsv(base::Args args) const;

  // Printf as a Logf. The logger must outlive it.
  Logf AsLogf() const;

 private:
  void appendHeader(std::string& line, Time now) const;  // under mu_

  mutable std::mutex mu_;
  Writer out_;
  std::string prefix_;
  int flags_;
};

// The process-wide line logger. It starts writing to standard error with no
// prefix and the date and time; the log policy later redirects it. It lives
// until the process ends.
LineLogger& Std();

// A Writer onto a file descriptor (the whole line, retried on short writes).
LineLogger::Writer FdWriter(int fd);

// ---- structured records, implementation ----

namespace logger_detail {

// A reusable buffer and JSON encoder; idle ones wait in a process-wide pool.
struct jenc {
  std::string buf;
  base::JsonWriter enc{base::JsonOptions{}};
};

struct jencReturn {
  void operator()(jenc* j) const;  // back into the pool
};
using jencPtr = std::unique_ptr<jenc, jencReturn>;

// A jenc from the pool, or a new one when the pool is empty.
jencPtr getJenc();

}  // namespace logger_detail

template <class T>
void Logf::JSON(int level, std::string_view recType, const T& v) const {
  logger_detail::jencPtr j = logger_detail::getJenc();
  j->buf.clear();
  j->buf.push_back('{');
  base::AppendJsonString(j->buf, recType, j->enc.options());
  j->buf.push_back(':');
  j->enc.Reset();
  base::Encode(j->enc, v);
  if (base::Error err = j->enc.error()) {
    (*this)("[unexpected]: failed to encode structured JSON log record of type %q / %T: %v",
            recType, v, err);
    return;
  }
  j->buf.append(j->enc.str());
  j->buf.push_back('}');
  (*this)(kJSONRecordFormat, level % 10, j->buf);
}

}  // namespace lm::types::logger
