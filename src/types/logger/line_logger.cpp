// The line logger: a header, the message and a newline, written in one piece.

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "types/logger/logger.h"

namespace lm::types::logger {

namespace {

// The operands' default forms: with spaces between all of them (ln) or only
// between two that are both not texts.
std::string sprint(base::Args args, bool ln) {
  // Each operand is formatted on its own; a space goes between two operands always when ln is set,
  // otherwise only when neither of the pair is a string, so operands 1, "a", 2 give "1 a 2" with
  // ln and "1a2" without, while 1, 2 give "1 2" either way.
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      bool text = args[i].kind() == base::Arg::Kind::kString ||
                  args[i - 1].kind() == base::Arg::Kind::kString;
      if (ln || !text) out.push_back(' ');
    }
    // The one-element subspan hands "%v" exactly the operand at i.
    base::Appendf(out, "%v", args.subspan(i, 1));
  }
  return out;
}

void appendNum(std::string& out, int v, int width) {
  char buf[16];
  // The width argument zero-pads on the left, so month 3 at width 2 gives "03"; a value wider than
  // the width is not cut.
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  out.append(buf);
}

}  // namespace

LineLogger::LineLogger(Writer out, std::string prefix, int flags)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

void LineLogger::SetOutput(Writer out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void LineLogger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

std::string LineLogger::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

void LineLogger::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

int LineLogger::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void LineLogger::appendHeader(std::string& line, Time now) const {
  // Without kMsgPrefix the prefix comes first and the date follows; with it the prefix is added
  // after the time instead.
  if (!(flags_ & kMsgPrefix)) line.append(prefix_);
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    auto since = now.time_since_epoch();
    time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // duration_cast truncates toward zero, so a time 1.5 s before the epoch gives secs -1 and
    // micros -500000; the borrow below turns that into secs -2 and micros 500000.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000;
    if (micros < 0) {  // before 1970: borrow a second
      micros += 1000000;
      --secs;
    }
    struct tm tm {};
    if (flags_ & kUTC) {
      ::gmtime_r(&secs, &tm);
    } else {
      ::localtime_r(&secs, &tm);
    }
    if (flags_ & kDate) {
      appendNum(line, tm.tm_year + 1900, 4);
      line.push_back('/');
      appendNum(line, tm.tm_mon + 1, 2);
      line.push_back('/');
      appendNum(line, tm.tm_mday, 2);
      line.push_back(' ');
    }
    // kMicroseconds alone also prints the hours, minutes and seconds.
    if (flags_ & (kTime | kMicroseconds)) {
      appendNum(line, tm.tm_hour, 2);
      line.push_back(':');
      appendNum(line, tm.tm_min, 2);
      line.push_back(':');
      appendNum(line, tm.tm_sec, 2);
      if (flags_ & kMicroseconds) {
        line.push_back('.');
        appendNum(line, static_cast<int>(micros), 6);
      }
      line.push_back(' ');
    }
  }
  if (flags_ & kMsgPrefix) line.append(prefix_);
}

base::Error LineLogger::Output(std::string_view msg) const {
  // The clock is read before taking the lock, so time spent waiting for another writer does not
  // shift the header.
  Time now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  std::string line;
  // 28 covers the longest date and time header: 11 for "2009/01/23 ", 16 for "01:23:23.123123 "
  // and 1 for the newline.
  line.reserve(prefix_.size() + 28 + msg.size());
  appendHeader(line, now);
  line.append(msg);
  // An empty message still becomes one line holding just the header and a newline.
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  // With no writer set the line is dropped and no error is reported.
  if (!out_) return base::Error();
  return out_(line);
}

void LineLogger::Printv(std::string_view format, base::Args args) const {
  // The error Output returns is dropped here.
  Output(base::Sprintfv(format, args));
}

void LineLogger::Printlnv(base::Args args) const {
  Output(sprint(args, true));
}

void LineLogger::Printsv(base::Args args) const {
  Output(sprint(args, false));
}

void LineLogger::Fatalv(std::string_view format, base::Args args) const {
  Printv(format, args);
  // _Exit ends the process without running atexit handlers or static destructors.
  std::_Exit(1);
}

void LineLogger::Fatallnv(base::Args args) const {
  Printlnv(args);
  std::_Exit(1);
}

void LineLogger::Fatalsv(base::Args args) const {
  Printsv(args);
  std::_Exit(1);
}

Logf LineLogger::AsLogf() const {
  // The lambda captures this, so every call goes to this logger.
  return Logf([this](std::string_view format, base::Args args) { Printv(format, args); });
}

LineLogger& Std() {
  // Allocated and never deleted, so the reference stays valid during static destruction.
  static LineLogger& l = *new LineLogger(FdWriter(STDERR_FILENO), "", LineLogger::kStdFlags);
  return l;
}

LineLogger::Writer FdWriter(int fd) {
  return [fd](std::string_view line) -> base::Error {
    while (!line.empty()) {
      // Short writes are continued from where they stopped and EINTR is retried; any other failure
      // ends the loop with the errno as the error.
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write");
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  };
}

}  // namespace lm::types::logger
