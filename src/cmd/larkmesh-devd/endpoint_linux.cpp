/*
 * Implements, for Linux, the listening sockets and the same-user proof files. Listener::Unix
 * refuses a path that holds a non-socket file or a socket someone still accepts on, and replaces a
 * stale one. It then binds, sets the file mode and records the file's device and inode so that
 * Close unlinks only that file. Accept retries passing errors and returns base::ErrClosed once
 * Close has set the atomic flag; Close shuts the socket down to wake a blocked accept, and the
 * destructor closes the descriptor after it. RandomToken and ConstantTimeEqual make and compare
 * the token, and ProofFiles keeps every path it creates in made_ for Remove.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/larkmesh-devd/endpoint.h"

namespace lm::cmd::larkmesh_devd {

namespace {

// Reads errno when called, so error paths build the error before a later close can overwrite
// errno.
base::Error SysErr(std::string_view op, std::string_view path = {}) {
  return base::Error::FromErrno(errno, op, path);
}

// Whether something accepts connections on the Unix socket at path.
bool SocketAlive(const sockaddr_un& sa) {
  // A connect that succeeds means a listener is there; any failure, including failing to make the
  // probe socket, counts as nobody accepting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

// O_NOFOLLOW makes open fail on a symbolic link instead of writing through it, and O_TRUNC drops
// old contents of an existing file.
base::Error WriteFile0600(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysErr("open", path);
  // An existing file keeps its mode through O_CREAT; make it private too.
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may take fewer bytes than asked, so this loops until every byte is written.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = SysErr("write", path);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) < 0) return SysErr("close", path);
  return {};
}

}  // namespace

// Close first: it wakes a blocked Accept and unlinks the socket file before the descriptor goes
// away.
Listener::~Listener() {
  Close();
  ::close(fd_);
}

base::Result<std::unique_ptr<Listener>> Listener::Unix(const std::string& path, uint32_t mode) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL; sa is zero-filled, so the copy below stays
  // terminated.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Errorf("listen unix %s: path empty or too long", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());

  struct stat st;
  // lstat does not follow a symbolic link at path, and a link is not S_ISSOCK, so it is refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Errorf("listen unix %s: the file exists and is not a socket", path);
    }
    if (SocketAlive(sa)) {
      return base::Errorf("listen unix %s: another daemon is serving this socket", path);
    }
    // ENOENT is tolerated because the file may vanish between lstat and unlink.
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return SysErr("remove stale socket", path);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("socket");
  // On Linux the socket file takes its permissions from the socket's inode,
  // so the file never exists with wider ones than asked for.
  ::fchmod(fd, mode & 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    auto err = SysErr("listen unix: bind", path);
    ::close(fd);
    return err;
  }
  // From here the Listener owns fd, so on the early returns below its destructor closes it.
  auto l = std::unique_ptr<Listener>(new Listener(fd, path, 0));
  if (::chmod(path.c_str(), mode) < 0) return SysErr("chmod", path);
  // The identity lets Close tell this socket file from one another daemon later creates at the
  // same path.
  if (::lstat(path.c_str(), &st) == 0) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  if (::listen(fd, 64) < 0) return SysErr("listen", path);
  return l;
}

base::Result<std::unique_ptr<Listener>> Listener::LoopbackTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("socket");
  // SO_REUSEADDR lets a restarted daemon bind a port whose old connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    auto err = base::Errorf("listen tcp 127.0.0.1:%d: %v", port, SysErr("bind"));
    ::close(fd);
    return err;
  }
  if (::listen(fd, 64) < 0) {
    auto err = SysErr("listen");
    ::close(fd);
    return err;
  }
  // With port 0 the kernel picks the port; getsockname reads it back so port() reports the real
  // one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<Listener>(new Listener(fd, "", ntohs(sa.sin_port)));
}

base::Result<safesocket::ConnPtr> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return base::ErrClosed;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // A connection accepted while Close runs is closed, not handed out.
      if (closed_.load()) {
        ::close(c);
        return base::ErrClosed;
      }
      return std::make_shared<safesocket::Conn>(c);
    }
    // After Close, accept fails because of the shutdown; that failure is reported as ErrClosed
    // rather than as an error.
    if (closed_.load()) return base::ErrClosed;
    switch (errno) {
      // These concern one connection only; the listener still works, so accept is retried.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: wait a moment instead of spinning.
        ::usleep(50 * 1000);
        continue;
      default:
        return SysErr("accept");
    }
  }
}

void Listener::Close() {
  // exchange lets only the first call, even among concurrent callers, do the shutdown and unlink.
  if (closed_.exchange(true)) return;
  // Wakes a thread blocked in accept (Linux returns EINVAL to it).
  ::shutdown(fd_, SHUT_RDWR);
  if (!path_.empty()) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }
}

// getrandom may return fewer bytes than asked, so it loops; any other failure aborts, since no
// token can be made.
std::string RandomToken() {
  uint8_t b[32];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first: 0xa3 gives "a3", so 32 bytes give 64
  // characters.
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

// Only the length check returns early; the bytes are all XORed and ORed into acc, and volatile
// keeps the loop from ending at the first difference. Example: "ab" and "ac" leave acc 1, so
// false.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); i++) {
    acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return acc == 0;
}

base::Error ProofFiles::Write(const std::string& proof_dir, const std::string& system_dir, int port,
                              const std::string& token, const types::logger::Logf& logf) {
  std::string port_text = std::to_string(port);
  if (!proof_dir.empty()) {
    // If the proof dir cannot be opened, nothing is written at all.
    if (DIR* d = ::opendir(proof_dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Every entry whose name starts with the 14 characters "sameuserproof-" is unlinked,
        // whatever port or token it carries; only a successful unlink is logged.
        if (name.substr(0, 14) == "sameuserproof-") {
          std::string stale = proof_dir + "/" + std::string(name);
          if (::unlink(stale.c_str()) == 0) {
            logf("devd: removed a stale proof file in %s", proof_dir);
          }
        }
      }
      ::closedir(d);
    } else {
      return SysErr("open proof dir", proof_dir);
    }
    // Example: port 41641 gives sameuserproof-41641- followed by the 64-digit token; the file is
    // empty.
    std::string path = proof_dir + "/sameuserproof-" + port_text + "-" + token;
    if (auto err = WriteFile0600(path, "")) return err;
    // Paths go into made_ as they are made, so if a later step fails, Remove or the destructor
    // still removes the earlier files.
    made_.push_back(path);
  }
  if (!system_dir.empty()) {
    std::string file = system_dir + "/sameuserproof-" + port_text;
    if (auto err = WriteFile0600(file, token + "\n")) return err;
    made_.push_back(file);
    // Replace the link in one step: make it under a temporary name, then rename.
    std::string link = system_dir + "/ipnport";
    // The process id keeps two daemons from sharing a temporary name; a leftover one is unlinked
    // first because symlink fails on an existing name.
    std::string tmp = link + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    // The link's target is the port's digits, not a path.
    if (::symlink(port_text.c_str(), tmp.c_str()) < 0) return SysErr("symlink", tmp);
    // rename replaces an existing ipnport in one step, so readers see either the old link or the
    // new one.
    if (::rename(tmp.c_str(), link.c_str()) < 0) {
      auto err = SysErr("rename", link);
      ::unlink(tmp.c_str());
      return err;
    }
    made_.push_back(link);
  }
  return {};
}

void ProofFiles::Remove() {
  // Unlink errors are ignored; clearing made_ makes a second call do nothing.
  for (const auto& p : made_) ::unlink(p.c_str());
  made_.clear();
}

}  // namespace lm::cmd::larkmesh_devd
