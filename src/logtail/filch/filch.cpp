#include "logtail/filch/filch.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fmt.h"

namespace lm::logtail::filch {

namespace {

const base::Error kLineTooLong{"filch: line too long"};

base::Error SysErr(std::string_view op, const std::string& name) {
  return base::Error::FromErrno(errno, op, name);
}

base::Result<struct stat> Stat(int fd, const std::string& name) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return SysErr("stat", name);
  return st;
}

// Writes all of data at fd's offset. *written receives what reached the file,
// also when the write fails part-way.
base::Error WriteAll(int fd, std::string_view data, const std::string& name, size_t* written) {
  size_t done = 0;
  base::Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysErr("write", name);
      break;
    }
    if (n == 0) {
      err = base::Errorf("write %s: short write", name);
      break;
    }
    done += static_cast<size_t>(n);
  }
  *written = done;
  return err;
}

base::Error PwriteAll(int fd, const char* data, size_t size, off_t at, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", name);
    }
    if (n == 0) return base::Errorf("write %s: short write", name);
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return {};
}

// The byte at offset `at` of the file into *c; false at the file's end.
base::Result<bool> ByteAt(int fd, off_t at, const std::string& name, char* c) {
  for (;;) {
    ssize_t n = ::pread(fd, c, 1, at);
    if (n >= 0) return n == 1;
    if (errno != EINTR) return SysErr("read", name);
  }
}

// Whether the first file holds the older lines, when both hold some. A file
// that starts with a NUL byte has had delivered lines zeroed: it is the read
// side of the run before, the older one, whatever its modification time says
// (zeroing sets that to the present until Commit puts it back). Otherwise the
// file modified earlier is the older; on equal times, the second.
base::Result<bool> FirstIsOlder(int fd1, const struct stat& st1, const std::string& name1, int fd2,
                                const struct stat& st2, const std::string& name2) {
  char c1 = 1, c2 = 1;
  if (auto r = ByteAt(fd1, 0, name1, &c1); !r.ok()) return r.error();
  if (auto r = ByteAt(fd2, 0, name2, &c2); !r.ok()) return r.error();
  if ((c1 == '\0') != (c2 == '\0')) return c1 == '\0';
  if (st1.st_mtim.tv_sec != st2.st_mtim.tv_sec) return st1.st_mtim.tv_sec < st2.st_mtim.tv_sec;
  return st1.st_mtim.tv_nsec < st2.st_mtim.tv_nsec;
}

// The modification time a file with lines gets when it becomes the read side:
// the first second of 1970. The roles at the next start come from the files'
// modification times (the older is read first), and the write side's first
// line may get the very time of the read side's last one (the file system's
// clock moves in ticks), or an earlier one (a clock set back).
constexpr struct timespec kReadSideTime = {1, 0};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<Filch>> Filch::New(const std::string& prefix, Options opts) {
  std::unique_ptr<Filch> f(new Filch);
  File first{-1, prefix + ".log1.txt"};
  File second{-1, prefix + ".log2.txt"};
  auto fail = [&](const base::Error& cause) {
    CloseFd(first.fd);
    CloseFd(second.fd);
    return base::Errorf("filch: %w", cause);
  };

  for (File* file : {&first, &second}) {
    file->fd = ::open(file->name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file->fd < 0) return fail(SysErr("open", file->name));
  }
  auto st1 = Stat(first.fd, first.name);
  if (!st1.ok()) return fail(st1.error());
  auto st2 = Stat(second.fd, second.name);
  if (!st2.ok()) return fail(st2.error());

  const int64_t size1 = st1->st_size, size2 = st2->st_size;
  f->recovered_ = std::max<int64_t>(size1 + size2, 0);

  // Which file is read first (alt) and which is written (cur).
  bool firstIsAlt = size1 > 0;
  if (size1 > 0 && size2 > 0) {
    // Both hold lines: the run before ended in the middle of a read pass.
    // The older file was being read and is read first; the newer one was
    // being written and stays the write side, its lines read in the pass after.
    // Neither file's lines are moved, so a start cut short anywhere leaves
    // both files as it found them.
    auto older = FirstIsOlder(first.fd, *st1, first.name, second.fd, *st2, second.name);
    if (!older.ok()) return fail(older.error());
    firstIsAlt = *older;
  }
  File& cur = firstIsAlt ? second : first;
  // New lines go after the write side's own (an empty file or recovered
  // lines), on a line of their own: a run killed in the middle of a write
  // leaves a last line without its LF, which is ended here.
  const off_t curSize = firstIsAlt ? size2 : size1;
  if (curSize > 0) {
    char last = '\n';
    auto got = ByteAt(cur.fd, curSize - 1, cur.name, &last);
    if (!got.ok()) return fail(got.error());
    if (last != '\n') {
      if (base::Error err = PwriteAll(cur.fd, "\n", 1, curSize, cur.name)) {
        // Not fatal: the next line runs into the unfinished one, and both are
        // read back as one.
        std::string msg = base::Sprintf("filch: ending the last line: %v\n", err);
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      }
    }
    if (::lseek(cur.fd, 0, SEEK_END) < 0) return fail(SysErr("seek", cur.name));
  }
  f->alt_ = std::exchange(firstIsAlt ? first : second, File{});
  f->cur_ = std::exchange(cur, File{});
  // From here on the Filch owns the files; its destructor closes them.

  f->maxFileSize_ = opts.MaxFileSize > 0 ? opts.MaxFileSize : kDefaultMaxFileSize;
  f->rbuf_.resize(kReadBufferSize);
  if (f->recovered_ > 0) f->resetReaderLocked(true);

  if (opts.ReplaceStderr) {
    int orig = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (orig < 0) return base::Errorf("filch: %w", SysErr("dup", "stderr"));
    int flags = ::fcntl(f->cur_.fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(f->cur_.fd, F_SETFL, flags & ~O_NONBLOCK);
    if (::dup2(f->cur_.fd, STDERR_FILENO) < 0) {
      base::Error err = SysErr("dup2", f->cur_.name);
      ::close(orig);
      return base::Errorf("filch: %w", err);
    }
    f->origStderr_ = orig;
    f->stderrReplaced_ = true;
  }
  return f;
}

Filch::~Filch() {
  if (cur_.fd >= 0 || alt_.fd >= 0 || origStderr_ >= 0) (void)Close();
}

int Filch::OrigStderr() const {
  std::lock_guard lock(mu_);
  return origStderr_;
}

void Filch::resetReaderLocked(bool active) {
  altscan_ = active;
  reof_ = false;
  rstart_ = rend_ = 0;
  committed_ = 0;
  rskip_ = active;
  if (active) {
    // Past a hole of delivered lines at the file's start (the first data is
    // a page boundary; the NUL bytes left before the first line are skipped
    // by the reader). No data at all: nothing to read.
    off_t data = ::lseek(alt_.fd, 0, SEEK_DATA);
    if (data < 0) (void)::lseek(alt_.fd, 0, errno == ENXIO ? SEEK_END : SEEK_SET);
    // Lines to read: dated older than anything written from now on. Should
    // the file system refuse, the times of the files' last writes decide.
    if (data >= 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, kReadSideTime};
      (void)::futimens(alt_.fd, times);
    }
  }
}

namespace {

// Makes bytes [from, to) of the file NUL: a punched hole, or written zeros
// where the file system has no holes.
base::Error ZeroRange(int fd, off_t from, off_t to, const std::string& name) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return SysErr("punch hole", name);
  static const std::vector<char> zeros(64 << 10, '\0');
  for (off_t at = from; at < to;) {
    size_t n = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(zeros.size())));
    if (base::Error err = PwriteAll(fd, zeros.data(), n, at, name)) return err;
    at += static_cast<off_t>(n);
  }
  return {};
}

}  // namespace

base::Error Filch::Commit() {
  std::lock_guard lock(mu_);
  if (alt_.fd < 0 || !altscan_) return {};
  off_t pos = ::lseek(alt_.fd, 0, SEEK_CUR);
  if (pos < 0) return SysErr("seek", alt_.name);
  off_t upto = pos - static_cast<off_t>(rend_ - rstart_);
  if (upto <= committed_) return {};
  // The roles at the next start come from the files' modification times (the
  // read side is the older file): zeroing must not make it look newer.
  auto st = Stat(alt_.fd, alt_.name);
  if (!st.ok()) return st.error();
  base::Error err = ZeroRange(alt_.fd, committed_, upto, alt_.name);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st->st_mtim};
  if (::futimens(alt_.fd, times) != 0 && !err) err = SysErr("set times", alt_.name);
  if (!err) committed_ = upto;
  return err;
}

base::Error Filch::Write(std::string_view line, size_t* n) {
  if (n) *n = 0;
  std::lock_guard lock(mu_);
  if (cur_.fd < 0) return base::Errorf("write %s: file already closed", cur_.name);

  if (writeCounter_ == kWritesPerSizeCheck) {
    writeCounter_ = 0;
    auto st = Stat(cur_.fd, cur_.name);
    if (!st.ok()) return st.error();
    if (st->st_size >= maxFileSize_) {
      // The reader has fallen this far behind: the lines not yet read are
      // dropped for the newer ones, which are read next, from their start.
      // The read side is emptied and the files swap roles: no line is copied
      // from one file into the other, so that a kill at any point leaves each
      // line in one file only, and a full disk does not stop the move.
      if (::ftruncate(alt_.fd, 0) != 0) return SysErr("truncate", alt_.name);
      base::Error err = swapLocked();
      if (!err && ::lseek(cur_.fd, 0, SEEK_SET) < 0) err = SysErr("seek", cur_.name);
      if (!err && ::lseek(alt_.fd, 0, SEEK_SET) < 0) err = SysErr("seek", alt_.name);
      resetReaderLocked(true);
      if (err) return err;
    }
  }
  ++writeCounter_;

  std::string withLF;
  std::string_view data = line;
  if (line.empty() || line.back() != '\n') {
    withLF.reserve(line.size() + 1);
    withLF.append(line);
    withLF.push_back('\n');
    data = withLF;
  }
  size_t written = 0;
  base::Error err = WriteAll(cur_.fd, data, cur_.name, &written);
  if (err && written > 0) {
    // Cut off the part that did get in, so that the next line starts a line
    // of its own and the lines before stay readable.
    off_t end = ::lseek(cur_.fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(written)) {
      off_t start = end - static_cast<off_t>(written);
      if (::ftruncate(cur_.fd, start) == 0) ::lseek(cur_.fd, start, SEEK_SET);
    }
    written = 0;
  }
  if (n) *n = written;
  return err;
}

base::Error Filch::fillLocked() {
  for (;;) {
    ssize_t got = ::read(alt_.fd, rbuf_.data() + rend_, rbuf_.size() - rend_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SysErr("read", alt_.name);
    }
    if (got == 0) reof_ = true;
    rend_ += static_cast<size_t>(got);
    return {};
  }
}

// The next line of alt_ into line: nil, ErrEOF when alt_ has nothing more,
// kLineTooLong after skipping a line that does not fit, or a read error.
base::Error Filch::readLineLocked(std::string& line) {
  for (;;) {
    if (rskip_) {
      // Delivered lines, zeroed: dropped as they come, whatever their length.
      while (rstart_ < rend_ && rbuf_[rstart_] == '\0') ++rstart_;
      if (rstart_ < rend_) {
        rskip_ = false;
      } else {
        rstart_ = rend_ = 0;
        if (reof_) return base::ErrEOF;
        if (base::Error err = fillLocked()) return err;
        continue;
      }
    }
    const char* begin = rbuf_.data() + rstart_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', rend_ - rstart_));
    if (lf) {
      line.assign(begin, lf + 1);
      rstart_ += static_cast<size_t>(lf + 1 - begin);
      return {};
    }
    if (reof_) {
      if (rstart_ == rend_) return base::ErrEOF;
      line.assign(begin, rend_ - rstart_);
      rstart_ = rend_;
      return {};
    }
    if (rstart_ > 0) {
      std::memmove(rbuf_.data(), begin, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    if (rend_ == rbuf_.size()) {
      if (rbuf_.size() < kMaxLineSize) {
        rbuf_.resize(std::min(rbuf_.size() * 2, kMaxLineSize));
      } else {
        // Too long: skip to the end of this line and report it.
        for (;;) {
          rstart_ = rend_ = 0;
          if (base::Error err = fillLocked()) return err;
          lf = static_cast<const char*>(std::memchr(rbuf_.data(), '\n', rend_));
          if (lf) {
            rstart_ = static_cast<size_t>(lf + 1 - rbuf_.data());
            return kLineTooLong;
          }
          if (reof_) {
            rend_ = 0;
            return kLineTooLong;
          }
        }
      }
    }
    if (base::Error err = fillLocked()) return err;
  }
}

base::Error Filch::TryReadLine(std::string& line) {
  line.clear();
  std::lock_guard lock(mu_);
  if (alt_.fd < 0) return base::Errorf("read %s: file already closed", alt_.name);

  // One pass over alt_: a line or an error comes back at once; at its end alt_
  // is emptied and the reader put away.
  auto readPass = [&]() -> std::pair<bool, base::Error> {
    base::Error err = readLineLocked(line);
    if (!err) return {true, {}};
    if (err == kLineTooLong) return {true, err};
    line.clear();
    if (base::Is(err, base::ErrEOF)) err = {};
    base::Error truncErr, seekErr;
    if (::ftruncate(alt_.fd, 0) != 0) truncErr = SysErr("truncate", alt_.name);
    if (::lseek(alt_.fd, 0, SEEK_SET) < 0) seekErr = SysErr("seek", alt_.name);
    resetReaderLocked(false);
    if (err) return {true, err};
    if (truncErr) return {true, truncErr};
    if (seekErr) return {true, seekErr};
    return {false, {}};
  };

  if (altscan_) {
    auto [done, err] = readPass();
    if (done) return err;
  }

  // Should the swap fail, the roles stay as they were and the next call tries
  // again.
  if (base::Error err = swapLocked()) return err;
  if (::lseek(alt_.fd, 0, SEEK_SET) < 0) return SysErr("seek", alt_.name);
  resetReaderLocked(true);
  return readPass().second;
}

base::Error Filch::swapLocked() {
  std::swap(cur_, alt_);
  // Raw writes to standard error follow the write side.
  if (stderrReplaced_ && ::dup2(cur_.fd, STDERR_FILENO) < 0) {
    base::Error err = SysErr("dup2", cur_.name);
    std::swap(cur_, alt_);
    return err;
  }
  return {};
}

base::Error Filch::Close() {
  std::lock_guard lock(mu_);
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  if (origStderr_ >= 0) {
    if (::dup2(origStderr_, STDERR_FILENO) < 0) keep(SysErr("dup2", "stderr"));
    if (::close(origStderr_) != 0) keep(SysErr("close", "stderr"));
    origStderr_ = -1;
    stderrReplaced_ = false;
  }
  for (File* file : {&cur_, &alt_}) {
    if (file->fd < 0) {
      keep(base::Error("invalid argument"));
      continue;
    }
    if (::close(file->fd) != 0) keep(SysErr("close", file->name));
    file->fd = -1;
  }
  resetReaderLocked(false);
  return first;
}

}  // namespace lm::logtail::filch
