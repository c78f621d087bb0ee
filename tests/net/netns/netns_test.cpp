/*
 * Tests netlink route-dump parsing and the choice of default interface from the parsed routes. It
 * also covers the Control step that binds a dialing socket to that interface, the Dialer with its
 * SOCKS5 proxy, no-proxy rules and race between address families, and the bounded look-up thread
 * pool. Route tests read captured dumps from LM_NETNS_TESTDATA. The others run against loopback
 * servers from nettest, with the environment, the route index and the name look-up injected
 * through DialerOptions or Control's arguments.
 */
#include "net/netns/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "net/nettest.h"
#include "net/stuck_lookup.h"

namespace lm::net::netns {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads a whole fixture file. A missing file fails the test through EXPECT and yields an empty
// vector, which callers then reject with an assertion on emptiness.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream f(std::string(LM_NETNS_TESTDATA) + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

// Captured in namespaces where lo = 1, ifbA = 2, ifbB = 3 (testdata/capture.sh).
TEST(RouteDump, CapturedDumpsGiveTheDefaultInterface) {
  // index is the interface the dump must give; zero marks the rows where
  // DefaultRouteIndexFromRoutes must fail with exactly err. Scoped default routes are not counted,
  // so "only_scoped" has none, while IPv4 and IPv6 routes over one interface still give a single
  // answer.
  struct Case {
    const char* file;
    int index;  // 0: an error is expected
    const char* err;
  } cases[] = {
      {"no_default", 0, "no gateway index found"},
      {"one_unscoped", 2, ""},
      {"scoped_ignored", 2, ""},
      {"only_scoped", 0, "no gateway index found"},
      {"two_interfaces", 0, "ambiguous gateway interfaces found: map[2:1 3:1]"},
      {"multipath", 0, "ambiguous gateway interfaces found: map[2:1 3:1]"},
      {"v4_and_v6_one_interface", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> dump = fixture(c.file);
    ASSERT_FALSE(dump.empty());
    base::Result<std::vector<Route>> routes = ParseRouteDump(dump);
    ASSERT_TRUE(routes.ok()) << routes.error().Text();
    base::Result<int> idx = DefaultRouteIndexFromRoutes(*routes);
    if (c.index) {
      ASSERT_TRUE(idx.ok()) << idx.error().Text();
      EXPECT_EQ(*idx, c.index);
    } else {
      ASSERT_FALSE(idx.ok());
      EXPECT_EQ(idx.error().Text(), c.err);
    }
  }
}

TEST(RouteDump, DamagedDumpsAreErrorsNotCrashes) {
  std::vector<uint8_t> dump = fixture("scoped_ignored");
  ASSERT_GT(dump.size(), 64u);
  // Every truncation that cuts a message in two is refused.
  int refused = 0;
  // Every prefix of 1 to size-1 bytes is parsed. A prefix that ends on a message boundary may
  // parse, so only a positive count is required; the real check is that no length crashes the
  // parser.
  for (size_t n = 1; n < dump.size(); n++) {
    auto r = ParseRouteDump(std::span(dump.data(), n));
    if (!r.ok()) refused++;
  }
  EXPECT_GT(refused, 0);
  // A message length beyond the data, an attribute length beyond its message.
  std::vector<uint8_t> longMsg = dump;
  // The first two bytes belong to nlmsg_len, the header's first 32-bit field, so with either byte
  // order the length becomes at least 65535.
  longMsg[0] = 0xff;
  longMsg[1] = 0xff;
  EXPECT_THAT(ParseRouteDump(longMsg).error().Text(), HasSubstr("out of range"));
  std::vector<uint8_t> longAttr = dump;
  // First attribute of the first message: after the 16-byte header and 12-byte rtmsg.
  longAttr[28] = 0xff;
  // Both bytes of the attribute's 16-bit rta_len are set high, so with either byte order it runs
  // past its message.
  longAttr[29] = 0x7f;
  EXPECT_THAT(ParseRouteDump(longAttr).error().Text(), HasSubstr("out of range"));
}

// An error message ends the dump with its errno; one whose number no errno
// can be (the most negative int among them) is a protocol error.
TEST(RouteDump, ErrorMessagesCarryTheirErrno) {
  struct {
    int32_t error;
    int want;
  } cases[] = {{-ENOBUFS, ENOBUFS}, {EPERM, EPERM}, {INT32_MIN, EPROTO}, {INT32_MAX, EPROTO}};
  for (const auto& c : cases) {
    struct {
      nlmsghdr h;
      nlmsgerr e;
    } msg{};
    // Only the header's length and type and the error number are set; the rest of the message
    // stays zero.
    msg.h.nlmsg_len = sizeof msg;
    msg.h.nlmsg_type = NLMSG_ERROR;
    msg.e.error = c.error;
    auto r = ParseRouteDump(std::span(reinterpret_cast<const uint8_t*>(&msg), sizeof msg));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Text(), base::Error::FromErrno(c.want, "netlink").Text()) << c.error;
  }
}

TEST(RouteDump, RuleCountsOnlyUnscopedGatewayRoutes) {
  // Index 5 has a gateway but is scoped, 7 has no gateway flag, and 9 is scoped only. So just
  // index 4 counts, twice, and repeats on one interface are not ambiguous. Adding a gateway on 6
  // turns the counts into map[4:2 6:1], which is an error.
  std::vector<Route> routes = {
      {5, RTF_GATEWAY | RTF_IFSCOPE}, {7, 0}, {4, RTF_GATEWAY}, {4, RTF_GATEWAY}, {9, RTF_IFSCOPE}};
  EXPECT_EQ(*DefaultRouteIndexFromRoutes(routes), 4);
  routes.push_back({6, RTF_GATEWAY});
  EXPECT_EQ(DefaultRouteIndexFromRoutes(routes).error().Text(),
            "ambiguous gateway interfaces found: map[4:2 6:1]");
}

TEST(RouteDump, LiveDumpParses) {
  // Needs a netlink socket to the running kernel, and checks only that the real dump parses.
  base::Result<std::vector<uint8_t>> dump = FetchRouteDump();
  ASSERT_TRUE(dump.ok()) << dump.error().Text();
  EXPECT_TRUE(ParseRouteDump(*dump).ok());
}

// ---- the control step ----

struct Logged {
  std::vector<std::string> lines;
  // The returned logger captures this, so a Logged must outlive every Control call or dialer given
  // its logf. Each log call appends one formatted line.
  types::logger::Logf logf() {
    return [this](std::string_view f, base::Args a) { lines.push_back(base::Sprintfv(f, a)); };
  }
};

std::string boundDevice(int fd) {
  // One byte beyond IF_NAMESIZE keeps the text terminated. getsockopt shortens len to what it
  // wrote, and an unbound socket gives an empty name.
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof name;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  return std::string(name, strnlen(name, len));
}

struct Sock {
  int fd;
  explicit Sock(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // Closes the descriptor when the test scope ends, including when an ASSERT returns early.
  ~Sock() { ::close(fd); }
};

// For loopback destinations Control ends before consulting the index function: asked stays 0, the
// method is kNone and no device is bound.
TEST(Control, LoopbackDestinationsAreNeverBound) {
  for (const char* addr : {"127.0.0.1:80", "127.0.0.2:443", "[::1]:80"}) {
    SCOPED_TRACE(addr);
    Sock s(addr[0] == '[' ? AF_INET6 : AF_INET);
    int asked = 0;
    IndexFunc idx = [&]() -> base::Result<int> {
      asked++;
      return 1;
    };
    Logged log;
    BindMethod m;
    EXPECT_FALSE(Control(log.logf(), idx, "tcp", addr, s.fd, &m));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(m, BindMethod::kNone);
    EXPECT_EQ(boundDevice(s.fd), "");
  }
}

TEST(Control, BoundSocketCarriesTheInterface) {
  // The socket is never connected: the address only steers the step.
  unsigned lo = ::if_nametoindex("lo");
  // The addresses are never connected to. The network names tcp4 and tcp, with an IPv4 and an IPv6
  // destination, exercise both families against lo's index.
  for (auto [network, addr, family] : {std::tuple{"tcp4", "192.0.2.77:443", AF_INET},
                                       std::tuple{"tcp", "[2001:db8::7]:443", AF_INET6}}) {
    SCOPED_TRACE(addr);
    Sock s(family);
    Logged log;
    BindMethod m;
    base::Error err = Control(
        log.logf(), [&] { return base::Result<int>(static_cast<int>(lo)); }, network, addr, s.fd,
        &m);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(log.lines.empty());
    // Control may report either method, so the test reads back the option that matches the one
    // reported: the device name for bind-to-device, or the stored index for unicast-if.
    if (m == BindMethod::kBindToDevice) {
      EXPECT_EQ(boundDevice(s.fd), "lo");
    } else {
      ASSERT_EQ(m, BindMethod::kUnicastIf);
      int v = 0;
      socklen_t len = sizeof v;
      if (family == AF_INET6) {
        ASSERT_EQ(::getsockopt(s.fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &v, &len), 0);
        EXPECT_EQ(v, static_cast<int>(lo));
      } else {
        ASSERT_EQ(::getsockopt(s.fd, IPPROTO_IP, IP_UNICAST_IF, &v, &len), 0);
        // IP_UNICAST_IF holds the index in network byte order while IPV6_UNICAST_IF holds it in
        // host order, hence ntohl only in this branch.
        EXPECT_EQ(ntohl(static_cast<uint32_t>(v)), lo);
      }
    }
  }
}

TEST(Control, FailuresAreLoggedWithTheirExactTexts) {
  // The route lookup failing leaves the socket unbound and the dial going.
  {
    Sock s(AF_INET);
    Logged log;
    base::Error err = Control(
        log.logf(),
        [] {
          return base::Result<int>(base::Error("ambiguous gateway interfaces found: map[2:1 3:1]"));
        },
        "tcp", "192.0.2.1:80", s.fd);
    // A failed route look-up is not a dial error: Control returns no error, logs once with the
    // exact text below, and leaves the socket unbound.
    EXPECT_FALSE(err);
    EXPECT_THAT(log.lines,
                ::testing::ElementsAre("[unexpected] netns: DefaultRouteInterfaceIndex: ambiguous "
                                       "gateway interfaces found: map[2:1 3:1]"));
    EXPECT_EQ(boundDevice(s.fd), "");
  }
  // Binding failing fails the connection; v6 is decided from the address or the network.
  struct Case {
    const char* network;
    const char* addr;
    bool v6;
  } cases[] = {{"tcp", "[2001:db8::1]:443", true},
               {"tcp6", "192.0.2.1:443", true},
               {"tcp4", "192.0.2.1:443", false}};
  // Index 99999 names no interface, so binding fails. The socket is IPv6 in every case. With plain
  // tcp, v6 in the log follows the address; otherwise it follows the network's suffix, so tcp6
  // with an IPv4 address still logs v6=true.
  for (const Case& c : cases) {
    Sock s(AF_INET6);
    Logged log;
    base::Error err = Control(
        log.logf(), [] { return base::Result<int>(99999); }, c.network, c.addr, s.fd);
    ASSERT_TRUE(err);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              base::Sprintf("[unexpected] netns: control(%q, %q), v6=%v, index=99999: %v",
                            c.network, c.addr, c.v6, err));
  }
}

// ---- dialing, directly and through SOCKS5 ----

std::string roundTrip(const ConnPtr& c, std::string_view msg) {
  // Writes msg and reads back exactly as many bytes; ReadFull's error is false on success. A short
  // answer leaves NUL bytes in got and fails the caller's comparison.
  EXPECT_TRUE(c->Write(msg).ok());
  std::string got(msg.size(), '\0');
  EXPECT_FALSE(c->ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  return got;
}

std::function<std::string(std::string_view)> env(std::map<std::string, std::string> vars) {
  // vars is copied into the lambda, so the stub stays valid after the caller's map is gone. An
  // unset name reads as an empty string.
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Dialer, ThroughSocksAndAroundItForNoProxyHosts) {
  nettest::Server echo("127.0.0.2", nettest::Echo);
  nettest::Socks5Server socks("127.0.0.3");
  Logged log;
  int asked = 0;
  DialerOptions opts;
  // Counts calls for the route index; loopback targets must never reach it.
  opts.DefaultRouteIndex = [&]() -> base::Result<int> {
    asked++;
    return 1;
  };

  // Upper-case ALL_PROXY sends the dial through the proxy, which records the echo server's address
  // as its one target.
  opts.Getenv = env({{"ALL_PROXY", "socks5://" + socks.address()}});
  base::Result<ConnPtr> c = FromDialer(log.logf(), opts)->Dial("tcp", echo.address());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(roundTrip(*c, "hello over socks"), "hello over socks");
  EXPECT_THAT(socks.targets(), ::testing::ElementsAre(echo.address()));

  opts.Getenv = env(
      {{"all_proxy", "socks5h://" + socks.address()}, {"no_proxy", "example.com, 127.0.0.0/8"}});
  c = FromDialer(log.logf(), opts)->Dial("tcp", echo.address());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(roundTrip(*c, "direct"), "direct");
  EXPECT_EQ(socks.targets().size(), 1u);  // the proxy saw nothing new
  EXPECT_EQ(asked, 0);                    // loopback: never bound
  EXPECT_TRUE(log.lines.empty());
}

TEST(Dialer, SocksUserPasswordAndIPv6Target) {
  nettest::Server echo("::1", nettest::Echo);
  nettest::Socks5Options so;
  so.user = "lark";
  so.password = "p@ss";
  nettest::Socks5Server socks("127.0.0.3", so);
  DialerOptions opts;
  // The password in the URL is percent-encoded, so %40 must decode to the @ the server expects.
  // The echo server on ::1 makes the request carry an IPv6 target.
  opts.Getenv = env({{"ALL_PROXY", "socks5://lark:p%40ss@" + socks.address()}});
  base::Result<ConnPtr> c = FromDialer({}, opts)->Dial("tcp", echo.address());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(roundTrip(*c, "v6"), "v6");

  opts.Getenv = env({{"ALL_PROXY", "socks5://lark:wrong@" + socks.address()}});
  c = FromDialer({}, opts)->Dial("tcp", echo.address());
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), HasSubstr("username/password authentication failed"));
}

TEST(Dialer, BadSocksRepliesFailTheDial) {
  nettest::Server echo("127.0.0.2", nettest::Echo);
  // Each reply is sent by the server in place of a real connect answer. The dial must fail with
  // the paired text, wrapped with the proxy and target addresses.
  struct Case {
    std::string reply;
    const char* want;
  } cases[] = {
      {std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10), "unknown error connection refused"},
      {std::string("\x04\x00\x00\x01\0\0\0\0\0\0", 10), "unexpected protocol version 4"},
      {std::string("\x05\x00\x00\x09\0\0\0\0\0\0", 10), "unknown address type 9"},
      {std::string("\x05\x00\x00\x03\x20short", 10), "unexpected EOF"},
      {std::string("\x05\x00", 2), "EOF"},
      {std::string("\x05\x00\x00\x03\x00\x00\x50", 7), "empty bound host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    nettest::Socks5Options so;
    so.reply = c.reply;
    nettest::Socks5Server socks("127.0.0.3", so);
    DialerOptions opts;
    opts.Getenv = env({{"ALL_PROXY", "socks5://" + socks.address()}});
    base::Result<ConnPtr> conn = FromDialer({}, opts)->Dial("tcp", echo.address());
    ASSERT_FALSE(conn.ok());
    EXPECT_THAT(conn.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(conn.error().Text(),
                HasSubstr("socks connect tcp " + socks.address() + "->" + echo.address()));
  }
}

TEST(Dialer, ContextEndsASilentProxyExchange) {
  nettest::Socks5Options so;
  so.hang = true;
  nettest::Socks5Server socks("127.0.0.3", so);
  DialerOptions opts;
  opts.Getenv = env({{"ALL_PROXY", "socks5://" + socks.address()}});
  // The hanging server reads without answering, so only the 200 ms deadline can end the exchange.
  // The error must be ErrDeadlineExceeded.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  base::Result<ConnPtr> c = FromDialer({}, opts)->DialContext(ctx, "tcp", "127.0.0.2:9");
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
}

TEST(Dialer, RefusedAndMalformedAddresses) {
  DialerPtr d = FromDialer({}, {});
  // A port that was bound and then closed, so connecting to it is refused.
  uint16_t closed = nettest::RefusingPort("127.0.0.2");
  base::Result<ConnPtr> c = d->Dial("tcp", "127.0.0.2:" + std::to_string(closed));
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), HasSubstr("connection refused"));
  // A missing port, a port above 65535, an unclosed bracket and unbracketed IPv6 text all fail;
  // udp is refused as a network.
  for (const char* bad : {"127.0.0.2", "127.0.0.2:99999", "[::1:80", "1:2:3"}) {
    EXPECT_FALSE(d->Dial("tcp", bad).ok()) << bad;
  }
  EXPECT_FALSE(d->Dial("udp", "127.0.0.2:53").ok());
}

// ---- look-ups ----

// Waits until the look-up pool has no thread left (a state, not a time: the
// bound only keeps a broken pool from hanging the test).
bool WaitForIdlePool() {
  // At most 30 s: 3000 polls of 10 ms each.
  for (int i = 0; i < 3000 && LookupWorkers() > 0; i++) std::this_thread::sleep_for(10ms);
  return LookupWorkers() == 0;
}

TEST(Lookup, CallerLeavesAStuckLookupBehindAndItsAnswerIsDropped) {
  nettest::StuckLookup stuck;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::vector<netaddr::Addr>> got = base::Error("not run");
  std::thread caller(
      [&, ctx = ctx] { got = LookupHost(ctx, "logs.test", Family::kAny, stuck.Func()); });
  // Cancels only once the look-up is inside the stuck function, so the caller must give up on a
  // running look-up, not on one still queued.
  stuck.WaitInside(1);
  cancel();
  caller.join();  // while the look-up is still stuck
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();

  // Once the system gives up, the pool's thread drops the answer and ends.
  stuck.Release();
  EXPECT_TRUE(WaitForIdlePool());
  // A fresh k4 look-up after the release must run normally, showing that the abandoned answer left
  // nothing behind.
  got = LookupHost(base::Background(), "logs.test", Family::k4, stuck.Func());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(WaitForIdlePool());
}

TEST(Lookup, PoolIsBoundedAndTakesBackLookupsNotStarted) {
  nettest::StuckLookup stuck;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::thread> callers;
  std::atomic<int> canceled{0};
  // Two more callers than pool threads: kLookupThreads look-ups get stuck, and the two extra wait
  // in the queue.
  for (int i = 0; i < kLookupThreads + 2; i++) {
    callers.emplace_back([&, ctx = ctx] {
      auto r = LookupHost(ctx, "logs.test", Family::kAny, stuck.Func());
      if (!r.ok() && base::Is(r.error(), base::ErrCanceled)) canceled++;
    });
  }
  stuck.WaitInside(kLookupThreads);
  cancel();
  for (std::thread& t : callers) t.join();
  // Every caller, whether queued or running, returns ErrCanceled.
  EXPECT_EQ(canceled.load(), kLookupThreads + 2);
  stuck.Release();
  EXPECT_TRUE(WaitForIdlePool());
  // The queued look-ups that no thread had started were never run.
  EXPECT_EQ(stuck.Started(), kLookupThreads);
  EXPECT_EQ(stuck.Most(), kLookupThreads);
}

TEST(Dialer, ContextEndsAStuckLookup) {
  nettest::Server echo("127.0.0.1", nettest::Echo);
  const std::string address = "logs.test:" + std::to_string(echo.port());
  nettest::StuckLookup stuck;
  DialerOptions opts;
  opts.Getenv = env({});
  // With this Lookup, logs.test resolves only through the stuck function, and the empty
  // environment keeps any proxy out.
  opts.Lookup = stuck.Func();
  DialerPtr d = FromDialer({}, opts);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<ConnPtr> c = base::Error("not run");
  std::thread dial([&, ctx = ctx] { c = d->DialContext(ctx, "tcp", address); });
  stuck.WaitInside(1);
  cancel();
  dial.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Text();
  // The canceled error keeps the dial's own prefix with the network and address.
  EXPECT_THAT(c.error().Text(), HasSubstr("dial tcp " + address));

  // The look-up's answer (127.0.0.1) carries a later dial.
  stuck.Release();
  c = d->Dial("tcp", address);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(roundTrip(*c, "named"), "named");
  EXPECT_TRUE(WaitForIdlePool());
}

// ---- the race of addresses ----

// The peer address of a connected socket.
std::string PeerOf(const ConnPtr& c) {
  // Returns the peer's numeric address text, IPv6 or IPv4, in the same form the race cases use in
  // want.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(c->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  }
  return text;
}

int OpenDescriptors() {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor appears in every count
  // alike, so counts taken this way can be compared.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// Waits until the process has n descriptors open again (the test servers
// close their ends on threads of their own).
bool DescriptorsBackTo(int n) {
  // Polls for up to 10 s: 1000 times 10 ms.
  for (int i = 0; i < 1000 && OpenDescriptors() != n; i++) std::this_thread::sleep_for(10ms);
  return OpenDescriptors() == n;
}

// A listener that never accepts, its queue full: a further connect's SYN is
// dropped and the connect waits for its timeout, as towards a black hole.
struct BlackHole {
  explicit BlackHole(const std::string& ip, uint16_t port) {
    // A backlog of 0 plus four non-blocking connects, whose results are ignored, fill the accept
    // queue, so a later connect gets no answer.
    fd = nettest::Listen(ip, port, 0);
    for (int i = 0; i < 4; i++) {
      int c = ::socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                       SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
      fillers.push_back(c);
    }
  }
  ~BlackHole() {
    // The fillers close before the listener.
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd;
  std::vector<int> fillers;
};

TEST(Dialer, RaceOfAddressFamilies) {
  struct Case {
    const char* name;
    std::vector<const char*> answer;  // the look-up's order
    const char* v6;                   // "serves", "black hole" or "refuses"
    const char* want;                 // the peer that wins
  } cases[] = {
      {"preferred IPv6", {"::1", "127.0.0.1"}, "serves", "::1"},
      {"preferred IPv4", {"127.0.0.1", "::1"}, "serves", "127.0.0.1"},
      {"IPv6 black hole", {"::1", "127.0.0.1"}, "black hole", "127.0.0.1"},
      {"IPv6 refused", {"::1", "127.0.0.1"}, "refuses", "127.0.0.1"},
      {"IPv6 twice, both black holes", {"::1", "::1", "127.0.0.1"}, "black hole", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::Server v4("127.0.0.1", nettest::Echo);
    std::unique_ptr<nettest::Server> v6serves;
    std::unique_ptr<BlackHole> v6hole;
    // "serves" listens on ::1 at v4's port, "black hole" stalls there, and "refuses" leaves that
    // port closed, so one logs.test:port text reaches both families.
    if (std::string_view(c.v6) == "serves") {
      v6serves = std::make_unique<nettest::Server>("::1", nettest::Echo, v4.port());
    } else if (std::string_view(c.v6) == "black hole") {
      v6hole = std::make_unique<BlackHole>("::1", v4.port());
    }
    DialerOptions opts;
    opts.Getenv = env({});
    opts.Timeout = 30s;
    // The look-up ignores the name and family and returns the case's answer in order, so that
    // order alone decides which family is tried first.
    opts.Lookup = [&](const std::string&, Family) {
      std::vector<netaddr::Addr> out;
      for (const char* a : c.answer) out.push_back(netaddr::Addr::MustParse(a));
      return base::Result<std::vector<netaddr::Addr>>(out);
    };
    // Counted before the dial, with every server already listening, so only descriptors the dial
    // opens can change it.
    const int before = OpenDescriptors();
    auto start = base::Clock::now();
    base::Result<ConnPtr> conn =
        FromDialer({}, opts)->Dial("tcp", "logs.test:" + std::to_string(v4.port()));
    auto took = base::Clock::now() - start;
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ(PeerOf(*conn), c.want);
    EXPECT_EQ(roundTrip(*conn, "raced"), "raced");
    // Far below the dial's 30 s, which a black hole would take in turn.
    EXPECT_LT(took, 10s);
    // The attempts that lost are closed.
    (*conn)->Close();
    // Replacing the result releases the connection object before the count is polled.
    conn = base::Error("closed");
    EXPECT_TRUE(DescriptorsBackTo(before)) << OpenDescriptors() << " open, " << before << " before";
  }
}

TEST(Dialer, RaceOfBlackHolesEndsAtTheDialLimit) {
  nettest::Server v4("127.0.0.1", nettest::Echo);
  BlackHole hole6("::1", v4.port());
  BlackHole hole4("127.0.0.2", v4.port());
  DialerOptions opts;
  opts.Getenv = env({});
  // Both addresses are black holes, so only this short limit can end the dial, and the error must
  // read as an i/o timeout.
  opts.Timeout = 600ms;
  opts.Lookup = [](const std::string&, Family) {
    return base::Result<std::vector<netaddr::Addr>>(
        std::vector{netaddr::Addr::MustParse("::1"), netaddr::Addr::MustParse("127.0.0.2")});
  };
  const int before = OpenDescriptors();
  base::Result<ConnPtr> conn =
      FromDialer({}, opts)->Dial("tcp", "logs.test:" + std::to_string(v4.port()));
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error().Text(), HasSubstr("i/o timeout"));
  // Checked at once, without polling: the attempts the dial opened must all be closed by the time
  // Dial returns.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Proxy, EnvironmentAndExceptions) {
  // ProxyFromEnv reads the scheme case-insensitively, drops a trailing slash and adds port 1080
  // when none is given. It returns nothing for other schemes, a missing scheme or an empty host.
  struct PCase {
    const char* value;
    std::optional<std::string> address;
  } pcases[] = {
      {"socks5://127.0.0.3:1080", "127.0.0.3:1080"},
      {"SOCKS5H://[::1]:9050/", "[::1]:9050"},
      {"socks5://proxy.example", "proxy.example:1080"},
      {"http://127.0.0.3:3128", std::nullopt},
      {"127.0.0.3:1080", std::nullopt},
      {"socks5://", std::nullopt},
  };
  for (const PCase& c : pcases) {
    auto p = ProxyFromEnv(env({{"ALL_PROXY", c.value}}));
    EXPECT_EQ(p ? std::optional(p->address) : std::nullopt, c.address) << c.value;
  }

  // * matches everything. A bare name matches only itself. A leading dot matches subdomains, *.
  // also matches the bare name, and neither matches a longer label such as badexample.com. CIDR
  // entries match addresses inside them. Entries are trimmed of spaces and a trailing dot and
  // compared case-insensitively, and an empty list matches nothing.
  struct NCase {
    const char* noProxy;
    const char* host;
    bool match;
  } ncases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {".example.com", "www.example.com", true},
      {"*.example.com", "example.com", true},
      {"*.example.com", "badexample.com", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"::1", "::1", true},
      {" foo , EXAMPLE.com. ", "example.com", true},
      {"", "example.com", false},
  };
  for (const NCase& c : ncases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.match) << c.noProxy << " / " << c.host;
  }
}

}  // namespace
}  // namespace lm::net::netns
