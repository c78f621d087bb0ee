/*
 * Tests the caching resolver and the racing dialer built on it. The resolver tests plug in FakeDNS
 * as the Forward lookup and as the fallback lookup. This lets each test count queries, see the
 * time limit each query was given, and make queries fail or stall. Logged captures debug lines so
 * they can be compared exactly. The dialer tests build a RaceWorld whose Dialer resolves through
 * the fake and dials through a Recorder. The Recorder notes when each attempt starts and can hold
 * attempts back, against real echo listeners on loopback addresses that share one port.
 */
#include "net/dnscache/dnscache.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/nettest.h"
#include "net/stuck_lookup.h"

namespace lm::net::dnscache {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parses a literal address for use in test tables and expectations.
Addr A(std::string_view s) {
  return Addr::MustParse(s);
}

// A resolver the test controls: counts calls, records each call's time limit,
// answers from a table, waits, fails.
struct FakeDNS {
  // Counted before the lock is taken, so every invocation is counted; tests compare it with the
  // number of Forward queries they expect.
  std::atomic<int> calls{0};
  // Guards the table, limits and settings, which tests change between lookups while a query may
  // still be running on another thread.
  std::mutex mu;
  std::map<std::string, std::vector<Addr>> answers;
  // Time left until the context's deadline when each call arrives; calls without a deadline add
  // nothing, so the size counts only limited queries.
  std::vector<base::Duration> limits;
  // When set, each call returns this error after any delay; a default-constructed Error means
  // answer normally.
  base::Error fail;
  base::Duration delay{};

  LookupFunc func() {
    return
        [this](const base::Context& ctx, std::string_view host) -> base::Result<std::vector<Addr>> {
          calls++;
          std::unique_lock l(mu);
          if (auto d = ctx.Deadline()) limits.push_back(*d - base::Clock::now());
          // The settings are copied under the lock and the lock is released before sleeping, so a
          // stalled call blocks neither other calls nor the test's own changes.
          base::Duration wait = delay;
          base::Error err = fail;
          auto it = answers.find(std::string(host));
          // A host missing from the table yields an empty answer, not an error, which is what the
          // fallback tests rely on.
          std::vector<Addr> ans = it == answers.end() ? std::vector<Addr>{} : it->second;
          l.unlock();
          if (wait > base::Duration::zero()) {
            // The sleep is tied to ctx, so a caller's cancellation or deadline surfaces here as
            // the returned error instead of the answer.
            if (base::Error e = base::Sleep(ctx, wait)) return e;
          }
          if (err) return err;
          return ans;
        };
  }
};

// Collects each formatted line; the mutex lets lines arrive from a query thread while the test
// reads them.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  types::logger::Logf logf() {
    return [this](std::string_view f, base::Args a) {
      std::lock_guard l(mu);
      lines.push_back(base::Sprintfv(f, a));
    };
  }
};

// Prints an invalid (unset) address as "none" so table rows can expect a missing pick.
std::string str(const Addr& a) {
  return a.IsValid() ? a.String() : "none";
}

// Literals are answered without any Forward call. The IPv4-mapped form comes back as plain
// 192.0.2.7. IPv6 literals land in ip, not ip6.
TEST(Resolver, AddressLiteralsNeedNoQuery) {
  struct Case {
    const char* host;
    const char* ip;
  } cases[] = {{"192.0.2.7", "192.0.2.7"},
               {"::1", "::1"},
               {"::ffff:192.0.2.7", "192.0.2.7"},
               {"2001:db8::5", "2001:db8::5"}};
  FakeDNS dns;
  Resolver r;
  r.Forward = dns.func();
  for (const Case& c : cases) {
    base::Result<IPs> ips = r.LookupIP(base::Background(), c.host);
    ASSERT_TRUE(ips.ok());
    EXPECT_EQ(str(ips->ip), c.ip);
    EXPECT_FALSE(ips->ip6.IsValid());
    EXPECT_THAT(ips->all, ElementsAre(A(c.ip)));
  }
  EXPECT_EQ(dns.calls, 0);
}

// The rows show the rule. ip is the first IPv4 address, or the last address when there is no IPv4.
// ip6 is the last IPv6 address, and only when an IPv4 address is also present. all is the answer
// unchanged.
TEST(Resolver, PicksThePreferredAndTheIPv6Address) {
  struct Case {
    std::vector<const char*> answer;
    const char* ip;
    const char* ip6;
  } cases[] = {
      {{"192.0.2.1", "192.0.2.2"}, "192.0.2.1", "none"},
      {{"2001:db8::1", "192.0.2.1"}, "192.0.2.1", "2001:db8::1"},
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1"}, "192.0.2.1", "2001:db8::2"},
      {{"192.0.2.1", "2001:db8::1", "2001:db8::2"}, "192.0.2.1", "2001:db8::2"},
      {{"2001:db8::1", "2001:db8::2"}, "2001:db8::2", "none"},
  };
  for (const Case& c : cases) {
    std::vector<Addr> ans;
    for (const char* s : c.answer) ans.push_back(A(s));
    IPs ips = PickIPs(ans);
    EXPECT_EQ(str(ips.ip), c.ip) << ::testing::PrintToString(c.answer);
    EXPECT_EQ(str(ips.ip6), c.ip6) << ::testing::PrintToString(c.answer);
    EXPECT_EQ(ips.all, ans);
  }
}

TEST(Resolver, CachesPublicAnswersOnly) {
  FakeDNS dns;
  dns.answers["pub.test"] = {A("192.0.2.10")};
  dns.answers["lan.test"] = {A("192.168.1.10")};
  dns.answers["ula.test"] = {A("fd00::10")};
  Resolver r;
  r.Forward = dns.func();
  for (int i = 0; i < 2; i++) ASSERT_TRUE(r.LookupIP(base::Background(), "pub.test").ok());
  EXPECT_EQ(dns.calls, 1);
  for (const char* host : {"lan.test", "ula.test"}) {
    dns.calls = 0;
    for (int i = 0; i < 2; i++) {
      base::Result<IPs> ips = r.LookupIP(base::Background(), host);
      ASSERT_TRUE(ips.ok());
      EXPECT_EQ(ips->ip, dns.answers[host][0]);
    }
    EXPECT_EQ(dns.calls, 2) << host << " was cached";
  }
  // An entry past its TTL is asked for again.
  Resolver shortTTL;
  shortTTL.Forward = dns.func();
  // A 1 ns TTL has passed before the second lookup, so both lookups query.
  shortTTL.TTL = 1ns;
  dns.calls = 0;
  for (int i = 0; i < 2; i++) ASSERT_TRUE(shortTTL.LookupIP(base::Background(), "pub.test").ok());
  EXPECT_EQ(dns.calls, 2);
}

// Ten threads ask while the first query stalls 200 ms; all succeed on the strength of a single
// Forward call.
TEST(Resolver, ConcurrentLookupsShareOneQuery) {
  FakeDNS dns;
  dns.answers["pub.test"] = {A("192.0.2.10")};
  dns.delay = 200ms;
  Resolver r;
  r.Forward = dns.func();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; i++) {
    ts.emplace_back([&] {
      if (r.LookupIP(base::Background(), "pub.test").ok()) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(dns.calls, 1);
}

TEST(Resolver, LastGoodAndTheQueryLimits) {
  FakeDNS dns;
  dns.answers["pub.test"] = {A("192.0.2.10")};
  Resolver r;
  r.Forward = dns.func();
  r.UseLastGood = true;
  r.TTL = 1ns;
  // Stores the first answer, which then becomes the last good one once the 1 ns TTL runs out.
  ASSERT_TRUE(r.LookupIP(base::Background(), "pub.test").ok());
  dns.fail = base::Error("server misbehaving");
  base::Result<IPs> ips = r.LookupIP(base::Background(), "pub.test");
  // With UseLastGood the failure is hidden and the expired answer is returned.
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  EXPECT_EQ(ips->ip, A("192.0.2.10"));
  // 10 s for the first query; 3 s once there is a last good answer.
  ASSERT_EQ(dns.limits.size(), 2u);
  // The bounds allow for the time between the deadline being set and the fake reading the clock.
  EXPECT_GT(dns.limits[0], 9s);
  EXPECT_LE(dns.limits[0], 10s);
  EXPECT_GT(dns.limits[1], 2s);
  EXPECT_LE(dns.limits[1], 3s);

  // A fresh Resolver has no earlier answer, so the Forward error reaches the caller unchanged.
  Resolver plain;
  plain.Forward = dns.func();
  base::Result<IPs> err = plain.LookupIP(base::Background(), "pub.test");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Text(), "server misbehaving");
}

// The fallback is used both when Forward fails and when Forward succeeds with an empty answer,
// because the fake has no entry for gone.test.
TEST(Resolver, FallbackTakesOverFailedOrEmptyAnswers) {
  FakeDNS dns, fb;
  fb.answers["gone.test"] = {A("192.0.2.99")};
  for (bool failing : {true, false}) {
    dns.fail = failing ? base::Error("no such host") : base::Error();
    Resolver r;
    r.Forward = dns.func();
    r.LookupIPFallback = fb.func();
    base::Result<IPs> ips = r.LookupIP(base::Background(), "gone.test");
    ASSERT_TRUE(ips.ok());
    EXPECT_EQ(ips->ip, A("192.0.2.99"));
  }
  // One fallback call per resolver, each with a deadline; the first exceeds 29 s, well above the
  // Forward limits seen earlier.
  ASSERT_EQ(fb.limits.size(), 2u);
  EXPECT_GT(fb.limits[0], 29s);
  dns.fail = base::Error();
  Resolver r;
  r.Forward = dns.func();
  r.LookupIPFallback = fb.func();
  base::Result<IPs> none = r.LookupIP(base::Background(), "nowhere.test");
  ASSERT_FALSE(none.ok());
  // When the fallback is also empty, the error names the host.
  EXPECT_EQ(none.error().Text(), "no IPs for \"nowhere.test\" found");
}

// A 50 ms caller deadline ends only that caller's wait, while the 300 ms query keeps running.
TEST(Resolver, CallerContextEndsOnlyTheWait) {
  FakeDNS dns;
  dns.answers["slow.test"] = {A("192.0.2.10")};
  dns.delay = 300ms;
  Resolver r;
  r.Forward = dns.func();
  Logged log;
  r.debug = true;
  r.logf = log.logf();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  base::Result<IPs> ips = r.LookupIP(ctx, "slow.test");
  cancel();
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.error(), base::ErrDeadlineExceeded);
  // The query went on without the caller and its answer is cached.
  base::Result<IPs> again = r.LookupIP(base::Background(), "slow.test");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dns.calls, 1);
  // Taken because the query may still append lines from its own thread.
  std::lock_guard l(log.mu);
  // (the second caller joined the query still in flight)
  EXPECT_THAT(
      log.lines,
      ElementsAre("dnscache: context done while resolving \"slow.test\": context deadline exceeded",
                  "dnscache: \"slow.test\" resolved to IP 192.0.2.10; caching"));
}

// The system resolver stuck (a name server that never answers): neither the
// caller nor the Resolver's destructor waits for it.
TEST(Resolver, AStuckSystemLookupHoldsNeitherTheCallerNorTheDestructor) {
  nettest::StuckLookup stuck;
  auto r = std::make_unique<Resolver>();
  // Forward runs the real host lookup, with the stuck function in place of the system call.
  r->Forward = [f = stuck.Func()](const base::Context& ctx, std::string_view host) {
    return netns::LookupHost(ctx, std::string(host), netns::Family::kAny, f);
  };
  r->UseLastGood = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<IPs> ips = base::Error("not run");
  // The result is assigned on the caller thread; join() below makes it visible to the test.
  std::thread caller([&, ctx = ctx] { ips = r->LookupIP(ctx, "logs.test"); });
  stuck.WaitInside(1);
  cancel();
  caller.join();
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.error(), base::ErrCanceled);
  r.reset();  // the look-up is still stuck
  EXPECT_EQ(stuck.Started(), 1);
}

// Each debug message appears once. lan.test was never cached, so after the failure it has no
// stored answer and its error is logged plainly, while pub.test falls back to its last good
// answer.
TEST(Resolver, DebugLines) {
  FakeDNS dns;
  dns.answers["pub.test"] = {A("192.0.2.10")};
  dns.answers["lan.test"] = {A("192.168.1.10")};
  Logged log;
  Resolver r;
  r.Forward = dns.func();
  r.UseLastGood = true;
  r.TTL = 1ns;
  r.debug = true;
  r.logf = log.logf();
  (void)r.LookupIP(base::Background(), "192.0.2.1");
  (void)r.LookupIP(base::Background(), "pub.test");
  (void)r.LookupIP(base::Background(), "lan.test");
  dns.fail = base::Error("refused");
  (void)r.LookupIP(base::Background(), "pub.test");
  (void)r.LookupIP(base::Background(), "lan.test");
  EXPECT_THAT(
      log.lines,
      ElementsAre(
          "dnscache: \"192.0.2.1\" is an IP",
          "dnscache: \"pub.test\" resolved to IP 192.0.2.10; caching",
          "dnscache: \"lan.test\" resolved to private IP 192.168.1.10; using but not caching",
          "dnscache: \"pub.test\" using 192.0.2.10 after error",
          "dnscache: error resolving \"lan.test\": refused"));
}

// ---- the racing dialer, on loopback listeners ----

// A forward dialer that records each attempt's start and can hold attempts
// back: `delay` until the attempt's context ends or the time passes (then it
// dials), `stubborn` for the full time whatever the context.
struct Recorder final : netns::Dialer {
  // A real TCP dialer makes the connection once any hold is over.
  netns::DialerPtr real = netns::NewTCPDialer({}, nullptr);
  std::mutex mu;
  // Start times are stored relative to this, so tests compare gaps between attempts.
  base::TimePoint t0 = base::Clock::now();
  std::vector<std::pair<std::string, base::Duration>> starts;
  std::map<std::string, base::Duration> delay, stubborn;
  // Each successful connection by host, kept so tests can check whether late ones were closed.
  std::map<std::string, netns::ConnPtr> conns;

  base::Result<netns::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                           std::string_view address) override {
    base::Result<netns::HostPort> hp = netns::SplitHostPort(address);
    // An address without a port is recorded as given.
    std::string host = hp.ok() ? hp->host : std::string(address);
    base::Duration d{}, s{};
    {
      std::lock_guard l(mu);
      starts.emplace_back(host, base::Clock::now() - t0);
      if (delay.contains(host)) d = delay[host];
      if (stubborn.contains(host)) s = stubborn[host];
    }
    if (d > base::Duration::zero()) {
      // A held attempt gives up when its context ends, so attempts held this way never connect
      // once the race is won or cancelled.
      if (base::Error e = base::Sleep(ctx, d)) return e;
    }
    // Ignores the context, then still connects below, to produce a connection that arrives after
    // the race is decided.
    if (s > base::Duration::zero()) std::this_thread::sleep_for(s);
    // A background context makes the stubborn attempt connect even though its race context has
    // ended.
    base::Result<netns::ConnPtr> c = real->DialContext(base::Background(), network, address);
    if (c.ok()) {
      std::lock_guard l(mu);
      conns[host] = *c;
    }
    return c;
  }
  // Hosts in the order their attempts started.
  std::vector<std::string> order() {
    std::lock_guard l(mu);
    std::vector<std::string> o;
    for (auto& [h, t] : starts) o.push_back(h);
    return o;
  }
};

// Listeners on one port across several loopback addresses.
struct Listeners {
  std::vector<std::unique_ptr<nettest::Server>> servers;
  uint16_t port = 0;
  // Tries up to 20 times to find one port free on every address. The first server takes any port,
  // and the rest must bind that same port. Any exception clears the set and starts over. After the
  // loop the set may still be short, which callers check by size.
  explicit Listeners(const std::vector<std::string>& ips) {
    for (int attempt = 0; attempt < 20 && servers.size() != ips.size(); attempt++) {
      servers.clear();
      try {
        port = 0;
        for (const std::string& ip : ips) {
          if (port == 0) {
            servers.push_back(std::make_unique<nettest::Server>(ip, nettest::Echo));
            port = servers.back()->port();
          } else {
            int fd = nettest::Listen(ip, port);  // probes that the port is free there
            ::close(fd);
            servers.push_back(std::make_unique<nettest::Server>(ip, nettest::Echo, port));
          }
        }
      } catch (const std::exception&) {
        servers.clear();
      }
    }
  }
};

// Reads the connected peer's address as text so tests can tell which attempt won; 64 bytes holds
// any IPv6 text form.
std::string peerOf(const netns::ConnPtr& c) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(c->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[64] = {};
  if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

// The Dialer shares the resolver and the Recorder, so tests can tune both before a dial and read
// them after it.
struct RaceWorld {
  FakeDNS dns, fallback;
  std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Dialer dialer{rec, resolver};
  RaceWorld() {
    resolver->Forward = dns.func();
    resolver->LookupIPFallback = fallback.func();
    dns.answers["relay.test"] = {A("127.0.0.2"), A("127.0.0.3"), A("::1")};
  }
};

TEST(RacingDialer, IPv6FirstThenStepsOf300ms) {
  Listeners l({"127.0.0.2", "127.0.0.3", "::1"});
  ASSERT_EQ(l.servers.size(), 3u);
  RaceWorld w;
  w.rec->delay["::1"] = 3s;
  w.rec->delay["127.0.0.2"] = 3s;
  base::Result<netns::ConnPtr> c =
      w.dialer.DialContext(base::Background(), "tcp", "relay.test:" + std::to_string(l.port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(peerOf(*c), "127.0.0.3");
  EXPECT_THAT(w.rec->order(), ElementsAre("::1", "127.0.0.2", "127.0.0.3"));
  std::lock_guard g(w.rec->mu);
  for (int i = 1; i < 3; i++) {
    base::Duration gap = w.rec->starts[i].second - w.rec->starts[i - 1].second;
    EXPECT_GE(gap, 250ms) << i;
    EXPECT_LT(gap, 2500ms) << i;  // the attempts before it were still held (3 s)
  }
}

TEST(RacingDialer, AFailureStartsTheNextAttemptAtOnce) {
  Listeners l({"127.0.0.2", "127.0.0.3"});  // nothing on ::1: refused
  ASSERT_EQ(l.servers.size(), 2u);
  RaceWorld w;
  w.rec->delay["127.0.0.3"] = 3s;
  base::Result<netns::ConnPtr> c =
      w.dialer.DialContext(base::Background(), "tcp", "relay.test:" + std::to_string(l.port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(peerOf(*c), "127.0.0.2");
  EXPECT_THAT(w.rec->order(), ElementsAre("::1", "127.0.0.2"));
  std::lock_guard g(w.rec->mu);
  EXPECT_LT(w.rec->starts[1].second - w.rec->starts[0].second,
            Dialer::kRaceStep);  // not held for the step
}

TEST(RacingDialer, LateConnectionsAreClosed) {
  Listeners l({"127.0.0.2", "127.0.0.3", "::1"});
  ASSERT_EQ(l.servers.size(), 3u);
  RaceWorld w;
  w.rec->delay["::1"] = 500ms;           // wins at 500 ms
  w.rec->stubborn["127.0.0.2"] = 400ms;  // starts at 300 ms, connects at 700 ms anyway
  w.rec->delay["127.0.0.3"] = 3s;
  base::Result<netns::ConnPtr> c =
      w.dialer.DialContext(base::Background(), "tcp", "relay.test:" + std::to_string(l.port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(peerOf(*c), "::1");
  EXPECT_FALSE((*c)->closed());
  std::lock_guard g(w.rec->mu);
  ASSERT_TRUE(w.rec->conns.contains("127.0.0.2"));
  EXPECT_TRUE(w.rec->conns["127.0.0.2"]->closed());
  EXPECT_FALSE(w.rec->conns.contains("127.0.0.3"));
}

TEST(RacingDialer, FallbackAddressesSkipThoseThatFailed) {
  Listeners l({"127.0.0.3"});
  ASSERT_EQ(l.servers.size(), 1u);
  RaceWorld w;
  w.dns.answers["relay.test"] = {A("127.0.0.2")};  // refused
  w.fallback.answers["relay.test"] = {A("127.0.0.2"), A("127.0.0.3")};
  base::Result<netns::ConnPtr> c =
      w.dialer.DialContext(base::Background(), "tcp", "relay.test:" + std::to_string(l.port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(peerOf(*c), "127.0.0.3");
  EXPECT_THAT(w.rec->order(), ElementsAre("127.0.0.2", "127.0.0.3"));
  EXPECT_EQ(w.fallback.calls, 1);
}

TEST(RacingDialer, AnAddressThatWorkedBeforeMakesTheAnswerTrusted) {
  RaceWorld w;
  w.dns.answers["relay.test"] = {A("127.0.0.2")};
  w.fallback.answers["relay.test"] = {A("127.0.0.3")};
  auto l = std::make_unique<Listeners>(std::vector<std::string>{"127.0.0.2"});
  std::string addr = "relay.test:" + std::to_string(l->port);
  ASSERT_TRUE(w.dialer.DialContext(base::Background(), "tcp", addr).ok());
  l.reset();  // now refused
  base::Result<netns::ConnPtr> c = w.dialer.DialContext(base::Background(), "tcp", addr);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), HasSubstr("connection refused"));
  EXPECT_EQ(w.fallback.calls, 0);
}

// Every attempt is held 5 s, so port 9 is never dialed. The 400 ms deadline ends the dial early.
TEST(RacingDialer, ContextEndsTheRaceAndItsAttempts) {
  RaceWorld w;
  for (const char* h : {"127.0.0.2", "127.0.0.3", "::1"}) w.rec->delay[h] = 5s;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 400ms);
  auto t0 = base::Clock::now();
  base::Result<netns::ConnPtr> c = w.dialer.DialContext(ctx, "tcp", "relay.test:9");
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), base::ErrDeadlineExceeded);
  // Shows the held attempts were released with the race rather than waited out.
  EXPECT_LT(base::Clock::now() - t0, 2s);
  // The second starts at 300 ms (later on a loaded machine); the third would
  // have started at 600 ms.
  EXPECT_GE(w.rec->order().size(), 1u);
  EXPECT_LE(w.rec->order().size(), 2u);
}

// When both lookups fail, the error wraps the fallback's message with the host name.
TEST(RacingDialer, ResolutionFailureAndPlainAddresses) {
  RaceWorld w;
  w.dns.fail = base::Error("no such host");
  w.fallback.fail = base::Error("no DNS fallback candidates remain for \"nowhere.test\"");
  base::Result<netns::ConnPtr> c =
      w.dialer.DialContext(base::Background(), "tcp", "nowhere.test:443");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(
      c.error().Text(),
      "failed to resolve \"nowhere.test\": no DNS fallback candidates remain for \"nowhere.test\"");
  // Without a port the address goes to the forward dialer as it is.
  c = w.dialer.DialContext(base::Background(), "tcp", "no-port");
  EXPECT_THAT(w.rec->order(), ElementsAre("no-port"));
}

}  // namespace
}  // namespace lm::net::dnscache
