// Loopback servers for the network tests: a listener on a given loopback
// address, an echo server and a SOCKS5 server. Every server runs one accept
// thread and one thread per connection; all are joined when it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lm::nettest {

// A listening TCP socket on ip (an IPv4 or IPv6 literal), port 0 picks one.
inline int Listen(const std::string& ip, uint16_t port = 0, int backlog = 64) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("listen on " + ip + ": " + std::strerror(errno));
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A closed port on ip: bound, then closed, so connecting to it is refused.
inline uint16_t RefusingPort(const std::string& ip) {
  int fd = Listen(ip);
  uint16_t p = PortOf(fd);
  ::close(fd);
  return p;
}

inline bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline bool WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = ::send(fd, p, n, MSG_NOSIGNAL);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Accepts connections on a listener and hands each to `serve` on a thread of
// its own. A connection's descriptor is closed, and its thread joined, once
// `serve` returns (so a server that lives through many connections holds only
// the ones still being served). Destruction stops accepting, shuts every
// connection down and joins.
class Server {
 public:
  using Serve = std::function<void(int fd)>;
  Server(const std::string& ip, Serve serve, uint16_t port = 0)
      : ip_(ip), serve_(std::move(serve)) {
    // A client dialling in a loop outruns the thread start per connection;
    // with a short accept queue the kernel drops its SYNs and the client
    // waits a second for the retransmission.
    lfd_ = Listen(ip, port, SOMAXCONN);
    port_ = PortOf(lfd_);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // "ip:port" or "[ip]:port".
  std::string address() const {
    return ip_.find(':') != std::string::npos ? "[" + ip_ + "]:" + std::to_string(port_)
                                              : ip_ + ":" + std::to_string(port_);
  }
  int accepted() const { return accepted_.load(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    ::close(lfd_);
    std::list<Conn> conns;
    {
      std::lock_guard l(mu_);
      for (const Conn& c : conns_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
      conns.swap(conns_);
    }
    for (Conn& c : conns) c.thread.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      accepted_++;
      std::list<Conn> finished;
      {
        std::lock_guard l(mu_);
        if (stopped_) {
          ::close(fd);
          return;
        }
        for (auto it = conns_.begin(); it != conns_.end();) {
          auto cur = it++;
          if (cur->fd < 0) finished.splice(finished.end(), conns_, cur);
        }
        Conn& c = conns_.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c, fd] {
          serve_(fd);
          // The descriptor goes under the lock, so that Stop never shuts down
          // a number that has been reused.
          std::lock_guard l(mu_);
          ::shutdown(fd, SHUT_RDWR);  // the peer sees the end
          ::close(fd);
          c.fd = -1;
        });
      }
      for (Conn& c : finished) c.thread.join();
    }
  }

  // A connection being served: fd is -1 once serve has returned and the
  // descriptor is closed (the thread is then about to end).
  struct Conn {
    int fd = -1;
    std::thread thread;
  };

  std::string ip_;
  Serve serve_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;  // guards conns_ and the fd of each
  std::list<Conn> conns_;
};

// Echoes every byte back.
inline void Echo(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || !WriteAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

// Pipes bytes both ways between a and b until either side ends.
inline void Splice(int a, int b) {
  std::thread t([a, b] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(b, buf, sizeof buf);
      if (n <= 0 || !WriteAll(a, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(a, SHUT_RDWR);
  });
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(a, buf, sizeof buf);
    if (n <= 0 || !WriteAll(b, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(b, SHUT_RDWR);
  t.join();
}

// A SOCKS5 server for tests: no-auth, or user/password when set; connects to
// IPv4/IPv6 targets (names are refused); records what it was asked for.
// `reply`, when set, is sent instead of a real connect reply (and nothing is
// connected); `hang` accepts the greeting and then answers nothing.
struct Socks5Options {
  std::string user, password;
  std::string reply;
  bool hang = false;
};

class Socks5Server {
 public:
  explicit Socks5Server(const std::string& ip, Socks5Options opts = {})
      : opts_(std::move(opts)), srv_(ip, [this](int fd) { serve(fd); }) {}

  std::string address() const { return srv_.address(); }
  std::vector<std::string> targets() const {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  void serve(int fd) {
    uint8_t h[2];
    if (!ReadFull(fd, h, 2) || h[0] != 5) return;
    std::vector<uint8_t> methods(h[1]);
    if (!ReadFull(fd, methods.data(), methods.size())) return;
    bool wantAuth = !opts_.user.empty();
    uint8_t pick = 0xff;
    for (uint8_t m : methods) {
      if (m == (wantAuth ? 2 : 0)) pick = m;
    }
    uint8_t ans[2] = {5, pick};
    if (!WriteAll(fd, ans, 2) || pick == 0xff) return;
    if (wantAuth) {
      uint8_t v[2];
      if (!ReadFull(fd, v, 2)) return;
      std::string user(v[1], '\0');
      if (!ReadFull(fd, user.data(), user.size())) return;
      uint8_t pl;
      if (!ReadFull(fd, &pl, 1)) return;
      std::string pass(pl, '\0');
      if (!ReadFull(fd, pass.data(), pass.size())) return;
      uint8_t ok[2] = {1,
                       static_cast<uint8_t>(user == opts_.user && pass == opts_.password ? 0 : 1)};
      if (!WriteAll(fd, ok, 2) || ok[1] != 0) return;
    }
    if (opts_.hang) {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      return;
    }
    uint8_t req[4];
    if (!ReadFull(fd, req, 4) || req[1] != 1) return;
    std::string target;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (req[3] == 1) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      if (!ReadFull(fd, &sa->sin_addr, 4) || !ReadFull(fd, &sa->sin_port, 2)) return;
      char buf[64];
      ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
      target = std::string(buf) + ":" + std::to_string(ntohs(sa->sin_port));
      len = sizeof *sa;
    } else if (req[3] == 4) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      if (!ReadFull(fd, &sa->sin6_addr, 16) || !ReadFull(fd, &sa->sin6_port, 2)) return;
      char buf[64];
      ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
      target = "[" + std::string(buf) + "]:" + std::to_string(ntohs(sa->sin6_port));
      len = sizeof *sa;
    } else if (req[3] == 3) {
      uint8_t n;
      if (!ReadFull(fd, &n, 1)) return;
      std::string name(n, '\0');
      uint16_t port;
      if (!ReadFull(fd, name.data(), n) || !ReadFull(fd, &port, 2)) return;
      target = name + ":" + std::to_string(ntohs(port));
    }
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
    }
    if (!opts_.reply.empty()) {
      WriteAll(fd, opts_.reply.data(), opts_.reply.size());
      return;
    }
    uint8_t fail[10] = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};
    if (len == 0) {
      WriteAll(fd, fail, sizeof fail);
      return;
    }
    int up = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(up, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      fail[1] = 5;
      WriteAll(fd, fail, sizeof fail);
      ::close(up);
      return;
    }
    uint8_t ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (WriteAll(fd, ok, sizeof ok)) Splice(fd, up);
    ::close(up);
  }

  Socks5Options opts_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  Server srv_;  // last: stops (and joins) before the members above go
};

}  // namespace lm::nettest
