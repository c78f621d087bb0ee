// The default route's interface from an rtnetlink route dump.
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "net/netns/netns.h"

namespace lm::net::netns {

// Counts, per interface index, the routes that have a gateway and are not scoped to one interface,
// then needs exactly one such interface. Any number of routes may share it: routes {2 gateway, 2
// gateway, 3 no gateway, 5 gateway|RTF_IFSCOPE} give counts {2:2}, so the result is 2. No counted
// route, or two or more counted interfaces, is an error.
base::Result<int> DefaultRouteIndexFromRoutes(std::span<const Route> routes) {
  std::map<int, int> counts;  // interface index -> unscoped gateway routes
  for (const Route& r : routes) {
    if ((r.flags & RTF_GATEWAY) && !(r.flags & RTF_IFSCOPE)) counts[r.ifindex]++;
  }
  if (counts.empty()) return base::Error("no gateway index found");
  if (counts.size() == 1) return counts.begin()->first;
  // The error lists every counted interface with its count, so the competing interfaces are
  // visible.
  return base::Errorf("ambiguous gateway interfaces found: %v", counts);
}

namespace {

// memcpy reads sizeof(T) bytes from any alignment; the caller must first check that that many
// bytes are present.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
constexpr size_t align4(size_t n) {
  return (n + 3) & ~size_t(3);
}

// Walks the attributes in [p, p+n); f(type, payload) for each. Lengths are
// checked against the bytes present.
template <class F>
base::Error forEachAttr(const uint8_t* p, size_t n, F&& f) {
  // Fewer bytes left than one attribute header ends the walk, and those trailing bytes are
  // ignored.
  while (n >= sizeof(rtattr)) {
    auto a = load<rtattr>(p);
    // A length below the header size would give a negative payload and no progress; one above n
    // would read past the buffer.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > n) {
      return base::Errorf("attribute length %d out of range (%d bytes left)", a.rta_len, n);
    }
    // NLA_TYPE_MASK clears the nested and byte-order flag bits, so the switch sees plain attribute
    // types.
    f(a.rta_type & NLA_TYPE_MASK,
      std::span<const uint8_t>(p + sizeof(rtattr), a.rta_len - sizeof(rtattr)));
    // The padding of the last attribute may run past the end; min keeps n from wrapping, e.g. n =
    // 6, rta_len = 6, aligned 8, step 6.
    size_t step = std::min(align4(a.rta_len), n);
    p += step;
    n -= step;
  }
  return {};
}

// Appends the routes of one RTM_NEWROUTE payload.
base::Error parseRoute(std::span<const uint8_t> payload, std::vector<Route>& out) {
  if (payload.size() < sizeof(rtmsg))
    return base::Errorf("route message too short: %d bytes", payload.size());
  auto rt = load<rtmsg>(payload.data());
  // rtm_table holds only 8 bits; a later RTA_TABLE attribute replaces it with the full 32-bit
  // table id.
  uint32_t table = rt.rtm_table;
  int oif = 0;
  bool gateway = false;
  std::vector<Route> hops;
  base::Error hopErr;
  const size_t off = NLMSG_ALIGN(sizeof(rtmsg));
  // The aligned header size can exceed the plain one, so it is checked again before the attributes
  // are sliced.
  if (payload.size() < off) return base::Error("route message too short");
  base::Error err = forEachAttr(
      payload.data() + off, payload.size() - off, [&](uint16_t type, std::span<const uint8_t> v) {
        switch (type) {
          case RTA_TABLE:
            // A payload shorter than 4 bytes is ignored and the earlier value stays.
            if (v.size() >= 4) table = load<uint32_t>(v.data());
            break;
          case RTA_OIF:
            if (v.size() >= 4) oif = static_cast<int>(load<uint32_t>(v.data()));
            break;
          case RTA_GATEWAY:
          case RTA_VIA:
            gateway = true;
            break;
          // Each rtnexthop is followed by its own attributes; every hop becomes a Route on the
          // hop's ifindex, with a gateway only if its own attributes name one.
          case RTA_MULTIPATH: {
            const uint8_t* p = v.data();
            size_t n = v.size();
            while (n >= sizeof(rtnexthop)) {
              auto nh = load<rtnexthop>(p);
              if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > n) {
                // The lambda cannot return an error through forEachAttr, so it records it in
                // hopErr and stops this attribute; the record is checked after the walk.
                hopErr =
                    base::Errorf("next hop length %d out of range (%d bytes left)", nh.rtnh_len, n);
                return;
              }
              bool hopGateway = false;
              const size_t hoff = RTNH_ALIGN(sizeof(rtnexthop));
              // A hop no longer than its aligned header has no attributes to walk.
              if (nh.rtnh_len > hoff) {
                base::Error e = forEachAttr(p + hoff, nh.rtnh_len - hoff, [&](uint16_t t, auto) {
                  if (t == RTA_GATEWAY || t == RTA_VIA) hopGateway = true;
                });
                if (e) {
                  hopErr = e;
                  return;
                }
              }
              hops.push_back(Route{nh.rtnh_ifindex, hopGateway ? RTF_GATEWAY : 0u});
              size_t step = std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), n);
              p += step;
              n -= step;
            }
            break;
          }
          default:
            break;
        }
      });
  if (err) return err;
  if (hopErr) return hopErr;
  // Only routes of the main table count as unscoped; a route in any other table gets RTF_IFSCOPE
  // and DefaultRouteIndexFromRoutes ignores it.
  uint32_t scoped = table == RT_TABLE_MAIN ? 0 : RTF_IFSCOPE;
  // A multipath route is reported only through its hops, and the route's own RTA_OIF and gateway
  // are not used for them.
  if (!hops.empty()) {
    for (Route& h : hops) {
      h.flags |= scoped;
      out.push_back(h);
    }
    return {};
  }
  // Without RTA_OIF the route is recorded on interface index 0.
  out.push_back(Route{oif, (gateway ? RTF_GATEWAY : 0u) | scoped});
  return {};
}

}  // namespace

// Walks the netlink messages of a dump and collects the routes of the RTM_NEWROUTE messages. It
// returns at NLMSG_DONE or at the end of the bytes, and it fails on a nonzero NLMSG_ERROR or on a
// malformed length.
base::Result<std::vector<Route>> ParseRouteDump(std::span<const uint8_t> dump) {
  std::vector<Route> routes;
  const uint8_t* p = dump.data();
  size_t n = dump.size();
  while (n > 0) {
    if (n < sizeof(nlmsghdr)) return base::Errorf("truncated message header: %d bytes", n);
    auto h = load<nlmsghdr>(p);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n) {
      return base::Errorf("message length %d out of range (%d bytes left)", h.nlmsg_len, n);
    }
    std::span<const uint8_t> payload(p + NLMSG_HDRLEN,
                                     h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN));
    // A length that covers the plain header but not its aligned size leaves no payload.
    if (h.nlmsg_len < NLMSG_HDRLEN) payload = {};
    switch (h.nlmsg_type) {
      case NLMSG_DONE:
        return routes;
      case NLMSG_ERROR: {
        if (payload.size() < sizeof(nlmsgerr)) return base::Error("truncated error message");
        int code = load<nlmsgerr>(payload.data()).error;
        if (code == 0) break;  // an acknowledgement
        // A negative errno; its magnitude taken without overflow (INT_MIN has
        // none as an int), and a number no errno can be is a protocol error.
        int64_t magnitude = code < 0 ? -int64_t{code} : int64_t{code};
        // For example, code -13 gives magnitude 13; code INT_MIN gives 2147483648, which is above
        // 4095, so EPROTO is reported.
        return base::Error::FromErrno(magnitude <= 4095 ? int(magnitude) : EPROTO, "netlink");
      }
      case RTM_NEWROUTE:
        if (base::Error err = parseRoute(payload, routes)) return err;
        break;
      default:
        break;  // NLMSG_NOOP and anything else carries no route
    }
    // min keeps the padding of the last message from running past the end.
    size_t step = std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), n);
    p += step;
    n -= step;
  }
  return routes;
}

// Sends one RTM_GETROUTE dump request for every address family and appends the received datagrams
// until one of them holds NLMSG_DONE or NLMSG_ERROR. The total is capped at kMaxRouteDump.
base::Result<std::vector<uint8_t>> FetchRouteDump() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  // Closes the socket on every return path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Replies are not matched against this sequence number.
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = AF_UNSPEC;
  // A zeroed nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Error::FromErrno(errno, "sendto");
  }

  std::vector<uint8_t> dump;
  // A datagram larger than this buffer is reported through MSG_TRUNC and turned into an error, so
  // no partial message is parsed.
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "recvmsg");
    }
    if (msg.msg_flags & MSG_TRUNC) return base::Error("route dump message truncated");
    if (got == 0) return base::Error("route dump ended early");
    if (dump.size() + static_cast<size_t>(got) > kMaxRouteDump) {
      return base::Errorf("route dump larger than %d bytes", kMaxRouteDump);
    }
    dump.insert(dump.end(), buf.begin(), buf.begin() + got);
    // The dump ends with NLMSG_DONE (or an error) in the last datagram.
    const uint8_t* p = buf.data();
    size_t n = static_cast<size_t>(got);
    while (n >= sizeof(nlmsghdr)) {
      auto h = load<nlmsghdr>(p);
      if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return dump;
      // A malformed header ends the scan of this datagram only, and the loop waits for the next
      // one.
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n) break;
      size_t step = std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), n);
      p += step;
      n -= step;
    }
  }
}

// Runs fetch, parse and pick in that order, and wraps each failure with the name of the stage that
// failed.
base::Result<int> DefaultRouteInterfaceIndex() {
  base::Result<std::vector<uint8_t>> dump = FetchRouteDump();
  if (!dump.ok()) return base::Errorf("route.FetchRIB: %w", dump.error());
  base::Result<std::vector<Route>> routes = ParseRouteDump(*dump);
  if (!routes.ok()) return base::Errorf("route.ParseRIB: %w", routes.error());
  return DefaultRouteIndexFromRoutes(*routes);
}

}  // namespace lm::net::netns
