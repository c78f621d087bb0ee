// Socket control for the program's own outgoing connections: every socket is
// pinned to the interface of the system's default route before it connects
// (loopback destinations excepted), and a SOCKS5 proxy named by the standard
// environment variables can carry the connection.
//
//   auto d = FromDialer(logf, DialerOptions{.KeepAlive = 30s});
//   Result<ConnPtr> c = d->DialContext(ctx, "tcp", "192.0.2.7:443");
//
// The default route's interface is read afresh from an rtnetlink route dump
// for every socket: the routes that carry a gateway and are not scoped to an
// interface (on Linux: routes of the main table; routes of other policy tables
// are the interface-scoped ones) are counted per interface, and exactly one
// interface must have any. The socket is bound with SO_BINDTODEVICE by the
// interface's name; where the kernel refuses that to an unprivileged process
// (kernels before 5.7) IP_UNICAST_IF / IPV6_UNICAST_IF, which need no
// privilege, take its place.
//
// Threads: dials block the calling thread; a dial ends when its context ends
// (a context that ends while connecting wakes the dial through an event
// descriptor, from the process's one AfterFunc callback thread). Any number of
// dials may run at once. Host names are looked up on the process's look-up
// pool: at most kLookupThreads threads, started when a look-up arrives and
// ended when none waits (none while idle). The system resolver cannot be
// interrupted, so a caller whose context ends leaves its look-up behind: the
// thread finishes it and drops the answer, a look-up not yet started is
// taken back. Those threads are detached: nobody waits for them, not even
// the process's exit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "net/netaddr/netaddr.h"
#include "safesocket/safesocket.h"
#include "types/logger/logger.h"

namespace lm::net::netns {

using safesocket::Conn;
using safesocket::ConnPtr;

// ---- addresses ----

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port" or "[v6]:port". Errors for a missing port or stray brackets.
base::Result<HostPort> SplitHostPort(std::string_view address);
// "host:port", or "[host]:port" when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// ---- system look-ups ----

enum class Family { kAny, k4, k6 };

// A look-up that blocks until it has its answer: host's addresses in the
// order to try them.
using BlockingLookupFunc =
    std::function<base::Result<std::vector<netaddr::Addr>>(const std::string& host, Family family)>;

// The system resolver (getaddrinfo); "lookup %s: %s" with its error text.
base::Result<std::vector<netaddr::Addr>> GetAddrInfo(const std::string& host, Family family);

// The most look-ups that run at once in the process; later ones queue.
inline constexpr int kLookupThreads = 4;

// Runs lookup (empty: GetAddrInfo) for host on the look-up pool and waits for
// its answer while ctx lives; when ctx ends first, its error, and the look-up
// is abandoned as described at the top.
base::Result<std::vector<netaddr::Addr>> LookupHost(const base::Context& ctx,
                                                    const std::string& host,
                                                    Family family = Family::kAny,
                                                    const BlockingLookupFunc& lookup = {});

// The look-up pool's threads now (for tests and diagnostics).
int LookupWorkers();

// ---- the default route ----

// Route flags the default-route rule looks at.
inline constexpr uint32_t RTF_GATEWAY = 0x2;
inline constexpr uint32_t RTF_IFSCOPE = 0x1000000;

// One route of a dump, as far as the rule needs it.
struct Route {
  int ifindex = 0;
  uint32_t flags = 0;
  bool operator==(const Route&) const = default;
};

// The rule: counts per interface the routes that have RTF_GATEWAY and lack
// RTF_IFSCOPE. None: "no gateway index found"; one interface: its index;
// several: "ambiguous gateway interfaces found: %v" with the index→count map.
base::Result<int> DefaultRouteIndexFromRoutes(std::span<const Route> routes);

// Parses a dump of rtnetlink messages (RTM_NEWROUTE, ended by NLMSG_DONE) into
// routes: RTF_GATEWAY for a route with a gateway (RTA_GATEWAY or RTA_VIA, or a
// multipath next hop with one), RTF_IFSCOPE for a route outside the main
// table. Every length is checked against the bytes present; a malformed
// message is an error, never a read past the end.
base::Result<std::vector<Route>> ParseRouteDump(std::span<const uint8_t> dump);

// The kernel's route dump (all families), at most kMaxRouteDump bytes.
inline constexpr size_t kMaxRouteDump = 16 << 20;
base::Result<std::vector<uint8_t>> FetchRouteDump();

// The default route's interface index: fetch ("route.FetchRIB: %w"), parse
// ("route.ParseRIB: %w"), then the rule above.
base::Result<int> DefaultRouteInterfaceIndex();

// ---- the socket-control step ----

using IndexFunc = std::function<base::Result<int>()>;

// How the control step bound a socket (for logs and tests).
enum class BindMethod { kNone, kBindToDevice, kUnicastIf };

// Runs on a socket fd about to connect to (network, address): leaves loopback
// destinations unbound; looks the index up with `index` (a failure is logged
// as "[unexpected] netns: DefaultRouteInterfaceIndex: %v" and leaves the socket
// unbound); else binds it to that interface (IPv6 when the address contains
// "]:" or the network ends in "6"). A failure to bind is logged as
// "[unexpected] netns: control(%q, %q), v6=%v, index=%v: %v" and returned.
base::Error Control(const types::logger::Logf& logf, const IndexFunc& index,
                    std::string_view network, std::string_view address, int fd,
                    BindMethod* method = nullptr);

// ---- dialers ----

// A dialer: Dial is DialContext with a context that never ends.
class Dialer {
 public:
  virtual ~Dialer() = default;
  base::Result<ConnPtr> Dial(std::string_view network, std::string_view address) {
    return DialContext(base::Background(), network, address);
  }
  virtual base::Result<ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                            std::string_view address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

struct DialerOptions {
  // Limit of one dial (on top of the context); zero: none.
  base::Duration Timeout{};
  // TCP keep-alive period of connected sockets; zero: keep-alive off.
  base::Duration KeepAlive{};
  // The default-route lookup; empty selects DefaultRouteInterfaceIndex.
  IndexFunc DefaultRouteIndex;
  // The environment to read the proxy variables from; empty: the process's.
  std::function<std::string(std::string_view)> Getenv;
  // How host names are looked up (on the look-up pool); empty: GetAddrInfo.
  BlockingLookupFunc Lookup;
};

// A plain TCP dialer: host names through LookupHost, then a race of the
// addresses (RFC 8305): the families take turns, the system's preferred one
// first; an attempt starts kAttemptDelay after the one before, or at once when
// that one fails; the first connection wins and the other attempts are
// closed. The Timeout covers the look-up and the race. `control` runs on
// every socket before connect.
inline constexpr base::Duration kAttemptDelay = std::chrono::milliseconds(250);
using ControlFunc =
    std::function<base::Error(std::string_view network, std::string_view address, int fd)>;
DialerPtr NewTCPDialer(DialerOptions opts, ControlFunc control);

// The controlled dialer: a TCP dialer with the control step, through the
// SOCKS5 proxy of ALL_PROXY/all_proxy unless NO_PROXY/no_proxy exempts the host.
DialerPtr FromDialer(types::logger::Logf logf, DialerOptions opts);

// ---- SOCKS5 ----

struct ProxyConfig {
  std::string address;  // host:port of the proxy
  std::string user, password;
  bool has_auth = false;
};

// The SOCKS5 proxy named by ALL_PROXY (else all_proxy): "socks5://" or
// "socks5h://" with an optional "user:password@"; nullopt for unset, other
// schemes or malformed values.
std::optional<ProxyConfig> ProxyFromEnv(const std::function<std::string(std::string_view)>& getenv);

// Whether NO_PROXY-style text exempts host: entries separated by commas; "*"
// exempts all, an IP address or CIDR prefix its addresses, "*.zone" and
// ".zone" the zone and its sub-domains, a plain name itself (case-insensitive).
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

// A dialer that reaches every address through the proxy, connecting to the
// proxy itself with `forward`.
DialerPtr NewSOCKS5Dialer(ProxyConfig proxy, DialerPtr forward);

// The length of a SOCKS5 connect reply from its first 5 bytes (version, reply
// code, reserved, address type, first address byte); an error for a bad
// version, reply code or address type.
base::Result<size_t> SocksReplyLength(std::span<const uint8_t> first5);
// Checks a whole reply of that length; the bound address and port.
base::Result<std::string> ParseSocksReply(std::span<const uint8_t> reply);

}  // namespace lm::net::netns
