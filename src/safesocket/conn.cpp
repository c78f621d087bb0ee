/*
 * Provides a stream socket connection that can be closed from any thread, and the dials that make
 * one to a Unix socket path or to localhost on a TCP port. Close only shuts the socket down under
 * the mutex and marks it closed. The descriptor stays open until the destructor, so Read and Write
 * on other threads wake with ErrClosed and never touch a reused descriptor. Both dials go through
 * ConnectFd, which retries connect on EINTR and closes the socket on failure.
 */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/io.h"
#include "safesocket/safesocket.h"

namespace lm::safesocket {

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Wakes a reader blocked in recv on another thread; the descriptor itself is
  // kept until the last owner goes, so it cannot be reused under that reader.
  ::shutdown(fd_, SHUT_RDWR);
}

bool Conn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (closed()) return base::ErrClosed;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (closed()) return base::ErrClosed;
    // A read of 0 into an empty buffer returns zero bytes rather than EOF. After Close, the check
    // above turns both 0 and an error into ErrClosed.
    if (n == 0) return buf.empty() ? base::Result<size_t>(size_t(0)) : base::ErrEOF;
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "read");
  }
}

base::Error Conn::ReadFull(std::span<uint8_t> buf) {
  return base::ReadFull(*this, buf);
}

base::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed()) return base::ErrClosed;
    // Short sends continue from done until every byte is out. MSG_NOSIGNAL turns a peer that has
    // gone away into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed()) return base::ErrClosed;
      return base::Error::FromErrno(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

namespace {

base::Result<ConnPtr> ConnectFd(int family, const sockaddr* addr, socklen_t len,
                                const std::string& what) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "dial " + what + ": socket");
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e, "dial " + what + ": connect");
  }
  return std::make_shared<Conn>(fd);
}

}  // namespace

base::Result<ConnPtr> DialUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An empty path gives ENOENT. A path that leaves no room for the terminating zero in the zeroed
  // sun_path gives ENAMETOOLONG.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Error::FromErrno(path.empty() ? ENOENT : ENAMETOOLONG,
                                  "dial unix " + path + ": connect");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return ConnectFd(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, "unix " + path);
}

base::Result<ConnPtr> DialLocalhost(int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo("localhost", service.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Errorf("dial tcp localhost:%d: lookup localhost: %s", port, ::gai_strerror(rc));
  }
  base::Error last;
  // Each resolved address is tried in resolver order. When all of them fail, the first failure is
  // the one returned.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char host[NI_MAXHOST] = "";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    std::string what = ai->ai_family == AF_INET6 ? base::Sprintf("tcp [%s]:%d", host, port)
                                                 : base::Sprintf("tcp %s:%d", host, port);
    auto c = ConnectFd(ai->ai_family, ai->ai_addr, ai->ai_addrlen, what);
    if (c.ok()) {
      ::freeaddrinfo(res);
      return c;
    }
    if (!last) last = c.error();
  }
  ::freeaddrinfo(res);
  // This case is reached only when the lookup succeeded but listed no addresses.
  if (!last) last = base::Errorf("dial tcp localhost:%d: no addresses", port);
  return last;
}

}  // namespace lm::safesocket
