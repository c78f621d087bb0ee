// The instance channel's pipe on Linux.
//
// A pipe is first opened with O_PATH and without following links, checked with
// fstat (a FIFO owned by this user), and only then opened for reading or
// writing through /proc/self/fd, so the checked file is the one that is used.
// The receiver's end is non-blocking and waited on with poll, next to a wake-up
// descriptor; the sender's blocking open runs on a helper thread so that its
// wait can be bounded, and is released by opening the same pipe for reading.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/json.h"
#include "cmd/larkmesh-gui/instance_channel.h"

namespace lm::cmd::larkmesh_gui {
namespace {

constexpr int kOpenAttempts = 16;

base::Error OpenFailed(base::Error cause) {
  return base::Errorf("open/create fifo failed: %w", cause);
}

base::Result<std::string> PipePath(std::string_view name, const FifoOptions& opts) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid channel name %q", name);
  }
  return opts.dir + std::string(name);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Closes the descriptor; the close error, if any.
  int Reset() {
    int rc = 0;
    if (fd_ >= 0) rc = close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

std::string ProcPath(const Fd& fd) {
  return "/proc/self/fd/" + std::to_string(fd.get());
}

// The marker in the chain of a refusal of what is at the pipe's path.
const base::Error errRefused("refused");

base::Error Refused(std::string text) {
  return OpenFailed(base::Error::Wrap(std::move(text), errRefused));
}

// A checked pipe: an O_PATH descriptor, and whether this call made the file.
struct Pipe {
  Fd fd;
  bool created = false;
};

// The pipe at path, created (mode 0600) when absent. Anything at path but a
// FIFO owned by this user is refused.
base::Result<Pipe> OpenOrCreate(const std::string& path) {
  base::Error last;
  bool created = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Fd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno != ENOENT) return OpenFailed(base::Error::FromErrno(errno, "open", path));
      if (mkfifo(path.c_str(), 0600) != 0) {
        if (errno != EEXIST) return OpenFailed(base::Error::FromErrno(errno, "mkfifo", path));
        last = base::Error::FromErrno(errno, "mkfifo", path);
      } else {
        created = true;
      }
      continue;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return OpenFailed(base::Error::FromErrno(errno, "stat", path));
    if (!S_ISFIFO(st.st_mode)) return Refused(base::Sprintf("refusing %s: not a named pipe", path));
    if (st.st_uid != geteuid()) {
      return Refused(base::Sprintf("refusing %s: owned by user %d, not by this user", path,
                                   static_cast<int64_t>(st.st_uid)));
    }
    return Pipe{std::move(fd), created};
  }
  return OpenFailed(last);
}

// Removes the pipe at path when it is still the file behind `pipe`.
void RemoveIfSame(const Fd& pipe, const std::string& path) {
  struct stat mine {}, there {};
  if (fstat(pipe.get(), &mine) != 0 || lstat(path.c_str(), &there) != 0) return;
  if (mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) (void)unlink(path.c_str());
}

// Opens the checked pipe for writing, waiting at most `wait` for a reader.
base::Result<Fd> OpenWriter(const Fd& pipe, const std::string& path,
                            std::chrono::milliseconds wait) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int fd = -1;
    int err = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::string proc = ProcPath(pipe);
  std::thread opener([shared, proc] {
    int fd = open(proc.c_str(), O_WRONLY | O_CLOEXEC);
    int err = errno;
    std::lock_guard lock(shared->mu);
    if (shared->abandoned) {
      if (fd >= 0) close(fd);
    } else {
      shared->fd = fd;
      shared->err = err;
    }
    shared->done = true;
    shared->cv.notify_all();
  });

  std::unique_lock lock(shared->mu);
  bool opened = shared->cv.wait_for(lock, wait, [&] { return shared->done; });
  if (!opened) {
    shared->abandoned = true;
    lock.unlock();
    // Be the reader for a moment so that the blocked open returns.
    Fd release(open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    opener.join();
    return OpenFailed(base::Errorf("no receiver opened %s within %v", path, wait));
  }
  lock.unlock();
  opener.join();
  if (shared->fd < 0) return OpenFailed(base::Error::FromErrno(shared->err, "open", path));
  return Fd(shared->fd);
}

// Writes all of data; a reader that went away gives EPIPE, not SIGPIPE.
base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  base::Error err;
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      err = base::Error::FromErrno(e, "write", path);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

// Reads until the first JSON value is complete and decodes it into ev.
base::Error ReadMessage(int fd, int wake_fd, GUIControlEvent& ev, const std::string& path) {
  std::string buf;
  bool eof = false;
  for (;;) {
    ValueScan scan = ScanFirstValue(buf, eof);
    if (scan.status == ValueScan::kComplete) {
      return DecodeGUIControlEvent(std::string_view(buf).substr(0, scan.end), ev);
    }
    if (eof) return scan.status == ValueScan::kEmpty ? base::ErrEOF : base::ErrUnexpectedEOF;
    if (buf.size() >= kMaxMessage) {
      return base::Errorf("message longer than %d bytes", kMaxMessage);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "poll", path);
    }
    if (wake_fd >= 0 && fds[1].revents != 0) return base::ErrCanceled;
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    size_t room = std::min(sizeof chunk, kMaxMessage - buf.size());
    ssize_t n = read(fd, chunk, room);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      eof = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return base::Error::FromErrno(errno, "read", path);
    }
  }
}

}  // namespace

std::string ChannelName(int64_t pid) {
  return base::Sprintf("larkmesh-main-event-%d", pid);
}

base::Error fifoSendEvent(std::string_view name, const GUIControlEvent& ev,
                          const FifoOptions& opts) {
  auto path = PipePath(name, opts);
  if (!path.ok()) return OpenFailed(path.error());
  auto pipe = OpenOrCreate(*path);
  if (!pipe.ok()) return pipe.error();
  auto fd = OpenWriter(pipe->fd, *path, opts.send_wait);
  if (!fd.ok()) {
    // A sender that gives up leaves no pipe of its own making behind.
    if (pipe->created) RemoveIfSame(pipe->fd, *path);
    return fd.error();
  }
  pipe->fd.Reset();

  auto json = base::Marshal(ev);
  if (!json.ok()) return json.error();
  json->push_back('\n');
  base::Error err = WriteAll(fd->get(), *json, *path);
  if (fd->Reset() != 0 && !err) err = base::Error::FromErrno(errno, "close", *path);
  return err;
}

base::Error fifoGetEvent(std::string_view name, GUIControlEvent& ev, const FifoOptions& opts,
                         int wake_fd) {
  auto path = PipePath(name, opts);
  if (!path.ok()) return OpenFailed(path.error());
  auto pipe = OpenOrCreate(*path);
  if (!pipe.ok()) return pipe.error();
  Fd fd(open(ProcPath(pipe->fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return OpenFailed(base::Error::FromErrno(errno, "open", *path));
  pipe->fd.Reset();

  base::Error err = ReadMessage(fd.get(), wake_fd, ev, *path);
  // Each message travels through a fresh pipe; failures here change nothing.
  fd.Reset();
  (void)fifoRemove(name, opts);
  return err;
}

bool IsRefusedPipe(const base::Error& err) {
  return base::Is(err, errRefused);
}

base::Error fifoRemove(std::string_view name, const FifoOptions& opts) {
  auto path = PipePath(name, opts);
  if (!path.ok()) return base::Errorf("remove failed: %w", path.error());
  if (unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove failed: %w", base::Error::FromErrno(errno, "remove", *path));
  }
  return {};
}

}  // namespace lm::cmd::larkmesh_gui
