// The disk buffer between the program's log lines and the uploader: two files,
// "<prefix>.log1.txt" and "<prefix>.log2.txt", that swap roles. New lines are
// appended to the write side (`cur`); the uploader drains the read side
// (`alt`), oldest file first, and a file read to its end is emptied. Lines
// survive a crash or restart and are read back by the next run, which tells
// the read side from the write side by the files' first bytes and modification
// times alone (a file with lines that becomes the read side is dated back to
// 1970 for that). Lines the uploader has delivered (Commit) are zeroed in the
// read side at once (a hole punched where the file system can), so that a run
// killed in the middle of a long read side does not send them again: a read
// pass skips the NUL bytes it starts with. Optionally the process's standard
// error (descriptor 2) is pointed at the write side, so that whatever is
// printed there (a crash report, say) is buffered too.
//
// Threading: every operation takes the one lock, so any number of writers
// and the uploader's reader may call at the same time. While standard error
// is taken over, other code writes to descriptor 2 without the lock; those
// bytes share the write side's file offset and land between locked writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logtail/buffer.h"

namespace lm::logtail::filch {

// The write side's size limit when none is given (50 MiB).
inline constexpr int64_t kDefaultMaxFileSize = 50 << 20;
// The longest line the reader accepts, its LF included (64 KiB).
inline constexpr size_t kMaxLineSize = 64 << 10;
// The reader's starting buffer.
inline constexpr size_t kReadBufferSize = 4032;
// Writes between two checks of the write side's size.
inline constexpr int kWritesPerSizeCheck = 100;

struct Options {
  // Point descriptor 2 at the write side while the buffer is open; Close
  // gives it back.
  bool ReplaceStderr = false;
  // The write side's size limit; 0 or less selects kDefaultMaxFileSize. The
  // limit is checked once per kWritesPerSizeCheck writes, so the write side
  // may pass it by that many lines. A write side found at its limit (the
  // reader far behind) becomes the read side, and the lines the reader had
  // not read yet are dropped.
  int64_t MaxFileSize = 0;
};

class Filch final : public Buffer {
 public:
  // Opens (creating with mode 0600) the two files of prefix and works out
  // which is which: a single non-empty file is read first, and writes go to
  // the empty one. When both hold lines (a crash in the middle of a read
  // pass), the older one is read first: the one that starts with NUL bytes
  // (delivered lines), else the one modified earlier (the second on equal
  // times). The newer stays the write side: new lines go after its own, which
  // are read in the pass after the older's. No line is moved between the
  // files, so a start killed at any point leaves them as it found them; it
  // only ends a last line left without its LF by a killed write. A failure to
  // open or examine the files or to take over standard error is
  // "filch: <cause>"; a failure to end that line is reported on standard
  // error, and creation goes on.
  static base::Result<std::unique_ptr<Filch>> New(const std::string& prefix, Options opts = {});

  ~Filch() override;
  Filch(const Filch&) = delete;
  Filch& operator=(const Filch&) = delete;

  // Stores one line; an LF is appended when it has none (an empty line is
  // stored as a lone LF). *n (when given) is the number of bytes stored, LF
  // included. A failed write stores nothing: a partly written line is cut off
  // again so that the next line does not run into it.
  base::Error Write(std::string_view line, size_t* n) override;

  // The next buffered line, its LF included (the last fragment of a file
  // without one is returned as it is); an empty line and no error when nothing
  // is buffered. A line longer than kMaxLineSize is skipped and reported as an
  // error; reading goes on after it.
  base::Error TryReadLine(std::string& line) override;

  // The lines returned so far in this read pass have been delivered: their
  // bytes in the read side become NUL (a punched hole; written zeros where
  // the file system cannot punch), which the next pass over the file, in this
  // run or the next, skips. Nothing to do when no read pass is in progress
  // (the lines went with the emptied file). The error of the punch or write.
  base::Error Commit() override;

  // Gives descriptor 2 back when it was taken over and closes both files. The
  // first error. Later calls of the other operations fail.
  base::Error Close();

  // The descriptor of standard error as it was before the takeover, -1 when
  // standard error was not taken over (or after Close). It stays owned by the
  // Filch and is closed by Close: a user that outlives it duplicates it.
  int OrigStderr() const;

  // Bytes found in the two files at creation.
  int64_t Recovered() const { return recovered_; }

 private:
  struct File {
    int fd = -1;
    std::string name;
  };

  Filch() = default;

  base::Error readLineLocked(std::string& line);
  base::Error fillLocked();
  void resetReaderLocked(bool active);
  // Swaps the roles of the two files, standard error following the write
  // side; on failure the roles stay as they were.
  base::Error swapLocked();

  int origStderr_ = -1;
  mutable std::mutex mu_;
  File cur_;  // guarded by mu_
  File alt_;  // guarded by mu_
  // The line reader over alt_: active while a read pass is in progress; its
  // unread bytes are rbuf_[rstart_, rend_). A pass starts at alt_'s first
  // data and skips the NUL bytes before its first line (rskip_).
  bool altscan_ = false;
  bool rskip_ = false;
  // alt_'s bytes before this offset are delivered and zeroed.
  off_t committed_ = 0;
  bool reof_ = false;
  size_t rstart_ = 0, rend_ = 0;
  std::vector<char> rbuf_;
  int64_t recovered_ = 0;
  int64_t maxFileSize_ = kDefaultMaxFileSize;
  int writeCounter_ = 0;
  bool stderrReplaced_ = false;
};

}  // namespace lm::logtail::filch
