// The control step and the TCP dialer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "net/netaddr/netaddr.h"
#include "net/netns/netns.h"

namespace lm::net::netns {

// The bracketed form needs ':' right after the first ']', so "[::1]" and "[::1]x80" are a missing
// port. The plain form splits at the last colon and rejects a host that holds another colon. An
// empty port passes: "[::1]:80" gives "::1" and "80", "h:" gives "h" and "".
base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing = [&] { return base::Errorf("address %s: missing port in address", address); };
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos)
      return base::Errorf("address %s: missing ']' in address", address);
    // end + 1 >= size covers "[::1]" with nothing after the bracket; substr(end + 2) below is then
    // in range, possibly empty.
    if (end + 1 >= address.size() || address[end + 1] != ':') return missing();
    hp.host = std::string(address.substr(1, end - 1));
    hp.port = std::string(address.substr(end + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return missing();
    // A bare IPv6 address such as "::1:80" ends here, since it cannot be told apart from host and
    // port without brackets.
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
      return base::Errorf("address %s: too many colons in address", address);
    }
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
  }
  // Brackets left after the split are stray, as in "a]:80" or "[a]:[80]", and are rejected.
  if (hp.host.find_first_of("[]") != std::string::npos ||
      hp.port.find_first_of("[]") != std::string::npos) {
    return base::Errorf("address %s: unexpected '[' or ']' in address", address);
  }
  return hp;
}

// Reverses SplitHostPort: host "::1" and port "80" give "[::1]:80", and "example.com" gives
// "example.com:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {

// The test is on text only: any host starting "127." or exactly "::1" counts, and a name such as
// "localhost" does not. When the split fails, the whole address text is tested instead.
bool isLoopbackDest(std::string_view address) {
  std::string_view host = address;
  if (base::Result<HostPort> hp = SplitHostPort(address); hp.ok()) {
    return hp->host.starts_with("127.") || hp->host == "::1";
  }
  return host.starts_with("127.") || host == "::1";
}

// Binds fd to the interface: SO_BINDTODEVICE by name; where that needs a
// privilege this process lacks, IP_UNICAST_IF / IPV6_UNICAST_IF.
base::Error bindToInterface(int fd, int index, bool v6, BindMethod* method) {
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(index), name)) {
    return base::Error::FromErrno(errno, "if_indextoname");
  }
  // The length passed is the name without its terminating NUL.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) == 0) {
    if (method) *method = BindMethod::kBindToDevice;
    return {};
  }
  // Only EPERM falls back to the per-family option; any other error ends the bind.
  if (errno != EPERM) return base::Error::FromErrno(errno, "setsockopt SO_BINDTODEVICE");
  int rc;
  if (v6) {
    int idx = index;
    rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &idx, sizeof idx);
  } else {
    // The IPv6 option below takes the index as a host-order int.
    uint32_t idx = htonl(static_cast<uint32_t>(index));  // network byte order for IPv4
    rc = ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
  }
  if (rc != 0)
    return base::Error::FromErrno(errno,
                                  v6 ? "setsockopt IPV6_UNICAST_IF" : "setsockopt IP_UNICAST_IF");
  if (method) *method = BindMethod::kUnicastIf;
  return {};
}

}  // namespace

// method starts at kNone, so the early returns report an unbound socket. A loopback destination or
// a failed index look-up returns no error and the connect goes ahead unbound. Only a failed bind
// is returned, which aborts that connect.
base::Error Control(const types::logger::Logf& logf, const IndexFunc& index,
                    std::string_view network, std::string_view address, int fd,
                    BindMethod* method) {
  if (method) *method = BindMethod::kNone;
  if (isLoopbackDest(address)) return {};
  // With no index function, each call reads the default route afresh.
  base::Result<int> idx = index ? index() : DefaultRouteInterfaceIndex();
  if (!idx.ok()) {
    logf("[unexpected] netns: DefaultRouteInterfaceIndex: %v", idx.error());
    return {};
  }
  bool v6 = address.find("]:") != std::string_view::npos || network.ends_with("6");
  if (fd < 0) {
    return base::Errorf("RawConn.Control on %T: %w", fd, base::Error::FromErrno(EBADF, "socket"));
  }
  if (base::Error err = bindToInterface(fd, *idx, v6, method)) {
    logf("[unexpected] netns: control(%q, %q), v6=%v, index=%v: %v", network, address, v6, *idx,
         err);
    return err;
  }
  return {};
}

// ---- the TCP dialer ----

namespace {

// Owns one descriptor and closes it on scope exit unless release() has handed it out and left -1
// behind.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Addresses in the order to try them: the families take turns, starting
// with the family of the first (the system's preferred) address.
std::vector<netaddr::AddrPort> Interleave(const std::vector<netaddr::AddrPort>& addrs) {
  // Needs a non-empty addrs for front(); resolve never returns an empty list. The family is judged
  // by Is4 of the first entry: [v6a, v6b, v4a] becomes v6a, v4a, v6b.
  std::vector<netaddr::AddrPort> preferred, other, out;
  for (const netaddr::AddrPort& ap : addrs) {
    (ap.addr().Is4() == addrs.front().addr().Is4() ? preferred : other).push_back(ap);
  }
  for (size_t i = 0; i < std::max(preferred.size(), other.size()); i++) {
    if (i < preferred.size()) out.push_back(preferred[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

// DialContext resolves, orders the addresses with Interleave, races them, and finish readies the
// winner. control_ runs on every socket in startConnect before connect.
class TCPDialer final : public Dialer {
 public:
  TCPDialer(DialerOptions opts, ControlFunc control)
      : opts_(std::move(opts)), control_(std::move(control)) {}

  base::Result<ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    auto wrap = [&](const base::Error& e) {
      return base::Errorf("dial %s %s: %w", network, address, e);
    };
    // The network is checked before the context, so a bad network is reported even on an ended
    // context.
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return wrap(base::Errorf("unknown network %s", network));
    }
    if (base::Error err = ctx.Err()) return wrap(err);
    base::Result<HostPort> hp = SplitHostPort(address);
    if (!hp.ok()) return wrap(hp.error());

    // One limit for the whole dial, the look-up included.
    std::optional<base::TimePoint> deadline = ctx.Deadline();
    // The earlier of the caller's deadline and now + Timeout wins: a 5s Timeout under a context
    // ending in 2s leaves 2s.
    if (opts_.Timeout > base::Duration::zero()) {
      base::TimePoint t = base::Clock::now() + opts_.Timeout;
      if (!deadline || t < *deadline) deadline = t;
    }
    // dialCtx bounds the look-up's wait; EndOnExit runs endDial on every return path.
    auto [dialCtx, endDial] = deadline ? base::WithDeadline(ctx, *deadline) : base::WithCancel(ctx);
    struct EndOnExit {
      base::CancelFunc& f;
      ~EndOnExit() { f(); }
    } ender{endDial};

    // The dial's own limit ending it reads as a timeout, the caller's
    // context as that context's error.
    auto fail = [&, &limited = dialCtx](const base::Error& e) {
      // If only dialCtx has ended, the dial's own Timeout fired and becomes "i/o timeout". If the
      // caller's context ended, its error passes through unchanged.
      return wrap(limited.Err() && !ctx.Err() ? base::Error("i/o timeout") : e);
    };
    base::Result<std::vector<netaddr::AddrPort>> addrs =
        resolve(dialCtx, network, hp->host, hp->port);
    if (!addrs.ok()) return fail(addrs.error());
    // race also gets deadline so that poll wakes for it without consulting dialCtx.
    base::Result<ConnPtr> c = race(dialCtx, network, Interleave(*addrs), deadline);
    if (!c.ok()) return fail(c.error());
    return c;
  }

 private:
  // The port must be decimal text in 0..65535 with nothing after it, so "" and "80x" fail. A
  // literal IP skips the look-up.
  base::Result<std::vector<netaddr::AddrPort>> resolve(const base::Context& ctx,
                                                       std::string_view network,
                                                       const std::string& host,
                                                       const std::string& portText) {
    char* end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
      return base::Errorf("invalid port %q", portText);
    }
    std::vector<netaddr::AddrPort> out;
    auto keep = [&](netaddr::Addr a) {
      a = a.Unmap();
      if (network == "tcp4" && !a.Is4()) return;
      if (network == "tcp6" && !a.Is6()) return;
      out.emplace_back(a, static_cast<uint16_t>(port));
    };
    if (base::Result<netaddr::Addr> lit = netaddr::Addr::Parse(host); lit.ok()) {
      keep(*lit);
    } else {
      // The family is also passed as a hint to the look-up; keep filters its answers again.
      Family family = network == "tcp4"   ? Family::k4
                      : network == "tcp6" ? Family::k6
                                          : Family::kAny;
      base::Result<std::vector<netaddr::Addr>> found = LookupHost(ctx, host, family, opts_.Lookup);
      if (!found.ok()) return found.error();
      for (const netaddr::Addr& a : *found) keep(a);
    }
    // An empty list here is an error, which keeps Interleave's front() valid.
    if (out.empty()) return base::Errorf("no suitable address found for %q", host);
    return out;
  }

  // Starts a non-blocking connect to ap: the socket, and whether it is
  // connected already (else the connect is in progress).
  base::Result<std::pair<int, bool>> startConnect(std::string_view network,
                                                  const netaddr::AddrPort& ap) {
    sockaddr_storage ss{};
    socklen_t sslen;
    netaddr::Addr a = ap.addr();
    if (a.Is4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(ap.Port());
      auto b = a.As16();
      // IPv4 sits in the last 4 bytes of the 16-byte ::ffff form.
      std::memcpy(&sa->sin_addr, b.data() + 12, 4);
      sslen = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(ap.Port());
      auto b = a.As16();
      std::memcpy(&sa->sin6_addr, b.data(), 16);
      // The zone name is turned into a scope id; an unknown name yields 0.
      if (!a.Zone().empty()) sa->sin6_scope_id = ::if_nametoindex(std::string(a.Zone()).c_str());
      sslen = sizeof(sockaddr_in6);
    }
    // FdCloser closes the socket on every error return below; release() hands it out only on
    // success.
    FdCloser s{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return base::Error::FromErrno(errno, "socket");
    std::string addrText = ap.String();
    if (control_) {
      std::string net(network);
      // Control decides IPv6 partly by a network ending in "6", so plain "tcp" is narrowed to the
      // address family here. addrText is AddrPort::String, bracketed for IPv6.
      if (net == "tcp") net = a.Is4() ? "tcp4" : "tcp6";
      if (base::Error err = control_(net, addrText, s.fd)) return err;
    }
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), sslen) == 0) {
      return std::pair{s.release(), true};
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; race polls for its outcome.
    if (errno != EINPROGRESS) return base::Error::FromErrno(errno, "connect");
    return std::pair{s.release(), false};
  }

  // A connected socket made ready for use (blocking, no delay, keep-alive).
  base::Result<ConnPtr> finish(int fd) {
    // Clears O_NONBLOCK so the Conn blocks; on fcntl failure FdCloser closes the socket. The
    // TCP_NODELAY result is ignored.
    FdCloser s{fd};
    int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
      return base::Error::FromErrno(errno, "fcntl");
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts_.KeepAlive > base::Duration::zero()) {
      // The period rounds down to whole seconds with a floor of 1: 1500ms gives 1, 200ms gives 1.
      // The same value serves as idle time and probe interval.
      int secs = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(opts_.KeepAlive).count()));
      ::setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    return std::make_shared<Conn>(s.release());
  }

  // Connects to the first of the addresses that answers: the first attempt
  // at once, each next one kAttemptDelay after the one before or at once when
  // an attempt fails; the first connection wins and the other attempts are
  // closed. All on the calling thread: the connects in progress are polled
  // together, with an event descriptor that the context's end writes to.
  base::Result<ConnPtr> race(const base::Context& ctx, std::string_view network,
                             const std::vector<netaddr::AddrPort>& order,
                             std::optional<base::TimePoint> deadline) {
    // The helpers are destroyed in reverse order: in-flight sockets close first, then stop runs,
    // and the eventfd closes last, so it is still open while stop runs.
    FdCloser wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) return base::Error::FromErrno(errno, "eventfd");
    int wfd = wake.fd;
    base::StopFunc stop = base::AfterFunc(ctx, [wfd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
    });
    struct StopOnExit {
      base::StopFunc& f;
      ~StopOnExit() { f(); }
    } stopper{stop};
    // Sockets still connecting; CloseOnExit closes whatever remains, including the losers once one
    // has won.
    std::vector<int> inflight;
    struct CloseOnExit {
      std::vector<int>& fds;
      ~CloseOnExit() {
        for (int fd : fds) ::close(fd);
      }
    } closer{inflight};

    // The first failure seen; returned when every attempt fails.
    base::Error first;
    size_t next = 0;
    base::TimePoint nextStart = base::Clock::now();
    for (;;) {
      base::TimePoint now = base::Clock::now();
      if (deadline && now >= *deadline) return base::Error("i/o timeout");
      // With attempt 0 started at t=0 and no answer, attempt 1 starts at t=250ms. If attempt 0
      // fails at t=100ms, nextStart becomes that moment and attempt 1 starts on the next pass.
      if (next < order.size() && (inflight.empty() || now >= nextStart)) {
        base::Result<std::pair<int, bool>> started = startConnect(network, order[next++]);
        if (!started.ok()) {
          if (!first) first = started.error();
          // A socket or control failure moves on to the next address at once.
          nextStart = now;
          continue;
        }
        if (started->second) return finish(started->first);
        inflight.push_back(started->first);
        nextStart = now + kAttemptDelay;
        continue;
      }
      // Nothing in flight and, by the branch above, nothing left to start: every attempt failed.
      if (inflight.empty()) return first;

      // Poll until the sooner of the deadline and the next start, rounded up to whole ms so poll
      // does not wake early. It waits forever (-1) only with no deadline and no address left.
      std::optional<base::TimePoint> wakeAt = deadline;
      if (next < order.size() && (!wakeAt || nextStart < *wakeAt)) wakeAt = nextStart;
      int timeout = -1;
      if (wakeAt) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
      }
      std::vector<pollfd> fds;
      for (int fd : inflight) fds.push_back({fd, POLLOUT, 0});
      fds.push_back({wfd, POLLIN, 0});
      int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "poll");
      }
      // The eventfd is last, so back() tells whether the context ended; ErrCanceled stands in when
      // Err is still empty.
      if (fds.back().revents) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
      std::vector<int> still;
      // i + 1 < size skips the eventfd entry.
      for (size_t i = 0; i + 1 < fds.size(); i++) {
        int fd = fds[i].fd;
        if (!fds[i].revents) {
          still.push_back(fd);
          continue;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // SO_ERROR carries the connect's outcome; if getsockopt itself fails, its errno counts as
        // the failure.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr == 0) {
          // The winner; the closer ends the rest.
          for (size_t j = i + 1; j + 1 < fds.size(); j++) still.push_back(fds[j].fd);
          inflight = std::move(still);
          return finish(fd);
        }
        ::close(fd);
        if (!first) first = base::Error::FromErrno(soerr, "connect");
        nextStart = now;  // a failure starts the next attempt at once
      }
      inflight = std::move(still);
    }
  }

  DialerOptions opts_;
  ControlFunc control_;
};

}  // namespace

DialerPtr NewTCPDialer(DialerOptions opts, ControlFunc control) {
  return std::make_shared<TCPDialer>(std::move(opts), std::move(control));
}

// Without an injected Getenv, the process environment is read, and an unset variable reads as "".
DialerPtr FromDialer(types::logger::Logf logf, DialerOptions opts) {
  std::function<std::string(std::string_view)> getenv = opts.Getenv;
  if (!getenv) {
    getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return std::string(v ? v : "");
    };
  }
  IndexFunc index = opts.DefaultRouteIndex;
  // direct binds every socket through Control and also carries the connection to the proxy.
  DialerPtr direct =
      NewTCPDialer(opts, [logf, index](std::string_view network, std::string_view address, int fd) {
        return Control(logf, index, network, address, fd);
      });
  std::optional<ProxyConfig> proxy = ProxyFromEnv(getenv);
  if (!proxy) return direct;
  // NO_PROXY is read first; only an empty value falls back to no_proxy.
  std::string noProxy = getenv("NO_PROXY");
  if (noProxy.empty()) noProxy = getenv("no_proxy");
  DialerPtr viaProxy = NewSOCKS5Dialer(*proxy, direct);
  if (noProxy.empty()) return viaProxy;

  // Hosts that NO_PROXY names are dialled directly.
  class PerHost final : public Dialer {
   public:
    PerHost(std::string noProxy, DialerPtr bypass, DialerPtr def)
        : noProxy_(std::move(noProxy)), bypass_(std::move(bypass)), def_(std::move(def)) {}
    // The host is matched with brackets removed; an address that does not split goes through the
    // proxy.
    base::Result<ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                      std::string_view address) override {
      base::Result<HostPort> hp = SplitHostPort(address);
      if (hp.ok() && NoProxyMatches(noProxy_, hp->host))
        return bypass_->DialContext(ctx, network, address);
      return def_->DialContext(ctx, network, address);
    }

   private:
    std::string noProxy_;
    DialerPtr bypass_, def_;
  };
  return std::make_shared<PerHost>(noProxy, direct, viaProxy);
}

}  // namespace lm::net::netns
