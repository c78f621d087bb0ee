// Descriptors stay bounded across many dials, lookups and handshakes, won,
// lost, failed and cancelled alike: every operation below is repeated and the
// process's open descriptors (this test's servers included) must come back to
// the count they had before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "net/dnscache/dnscache.h"
#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "net/tlstest.h"
#include "testutil/scoped.h"

namespace lm::net {
namespace {

using namespace std::chrono_literals;
using dnscache::Addr;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The count once it has come down to at most `want` (servers close their side
// when they see the client's end, on their own threads), or the last one seen
// after a generous wait.
size_t settledDescriptors(size_t want) {
  size_t n = openDescriptors();
  for (int i = 0; i < 1000 && n > want; i++) {
    std::this_thread::sleep_for(10ms);
    n = openDescriptors();
  }
  return n;
}

// The count once it has held still for a few readings.
size_t steadyDescriptors() {
  size_t n = openDescriptors();
  for (int same = 0, i = 0; same < 3 && i < 200; i++) {
    std::this_thread::sleep_for(10ms);
    size_t m = openDescriptors();
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

// A listener that takes no connection: its queue (backlog 0) is filled by one
// connection that is never accepted, so a further connect waits for an answer.
struct Clogged {
  int lfd = -1;
  Clogged(const std::string& ip, uint16_t port) {
    lfd = nettest::Listen(ip, port, 0);
    auto d = netns::NewTCPDialer({}, nullptr)->Dial("tcp", netns::JoinHostPort(ip, std::to_string(port)));
    if (d.ok()) held = *d;
  }
  ~Clogged() {
    held.reset();
    ::close(lfd);
  }
  netns::ConnPtr held;
};

// Echo listeners on 127.0.0.2 and 127.0.0.3 and a clogged one on ::1, all on
// one port; and one port on which all three refuse.
struct Ports {
  std::vector<std::unique_ptr<nettest::Server>> echo;
  std::unique_ptr<Clogged> clogged;
  uint16_t port = 0, refused = 0;
  Ports() {
    for (int attempt = 0; attempt < 20 && !clogged; attempt++) {
      echo.clear();
      try {
        echo.push_back(std::make_unique<nettest::Server>("127.0.0.2", nettest::Echo));
        port = echo[0]->port();
        echo.push_back(std::make_unique<nettest::Server>("127.0.0.3", nettest::Echo, port));
        clogged = std::make_unique<Clogged>("::1", port);
      } catch (const std::exception&) {
      }
    }
    for (int attempt = 0; attempt < 20; attempt++) {
      refused = nettest::RefusingPort("127.0.0.2");
      bool free = true;
      for (std::string ip : {"127.0.0.3", "::1"}) {
        try {
          ::close(nettest::Listen(ip, refused));
        } catch (const std::exception&) {
          free = false;
        }
      }
      if (free) break;
    }
  }
};

// Ends ctx from another thread a little after the call below has started.
struct CancelSoon {
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::thread t{[cancel = ctx.second] {
    std::this_thread::sleep_for(50ms);
    cancel();
  }};
  ~CancelSoon() { t.join(); }
};

struct Case {
  std::string name;
  int times;
  std::function<void()> op;
};

TEST(NetDescriptors, ManyOperationsLeaveNoDescriptorBehind) {
  Ports p;
  ASSERT_TRUE(p.clogged) << "no common port for the listeners";
  std::string port = std::to_string(p.port), refused = std::to_string(p.refused);

  auto resolver = std::make_shared<dnscache::Resolver>();
  resolver->debug = false;
  resolver->Forward = [](const base::Context&,
                         std::string_view host) -> base::Result<std::vector<Addr>> {
    if (host.starts_with("gone")) return base::Error("no such host");
    return std::vector{Addr::MustParse("127.0.0.2"), Addr::MustParse("127.0.0.3"),
                       Addr::MustParse("::1")};
  };
  resolver->LookupIPFallback = [](const base::Context&,
                                  std::string_view host) -> base::Result<std::vector<Addr>> {
    if (host.starts_with("gone")) return base::Error("no such host either");
    return std::vector{Addr::MustParse("127.0.0.3"), Addr::MustParse("::1")};
  };
  netns::DialerPtr tcp = netns::NewTCPDialer({}, nullptr);
  dnscache::Dialer racer(tcp, resolver);
  int hosts = 0;

  testutil::TempDir dir{"lmfd"};
  tlstest::KeyCert sysCA = tlstest::Make("System Test CA", nullptr, true);
  tlstest::KeyCert strangerCA = tlstest::Make("Stranger CA", nullptr, true);
  tlsdial::Anchors anchors{tlstest::Make("CertAuth", nullptr, true).CertPEM()};
  tlstest::WriteFile(dir / "system.pem", sysCA.CertPEM());
  std::filesystem::create_directory(dir.path() / "certs");
  testutil::Env certFile("SSL_CERT_FILE", dir / "system.pem");
  testutil::Env certDir("SSL_CERT_DIR", dir / "certs");
  tlstest::KeyCert good = tlstest::Make("relay.test", &sysCA, false, "DNS:relay.test");
  tlstest::KeyCert bad = tlstest::Make("relay.test", &strangerCA, false, "DNS:relay.test");
  tlstest::TLSServer trusted("127.0.0.2", good);
  tlstest::TLSServer untrusted("127.0.0.3", bad);
  auto answer = [](const std::string&) { return tlstest::Answer{200, "{}"}; };
  tlstest::TLSServer web("127.0.0.2", good, {}, answer);
  tlstest::TLSServer strangerWeb("127.0.0.3", bad, {}, answer);
  nettest::Server silent("127.0.0.2", [](int fd) {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  });
  tlsdial::Config cfg = tlsdial::MakeConfig(
      "relay.test", nullptr, {.anchors = &anchors, .debug = false, .logf = {}, .keyLogFile = ""});
  auto handshake = [&](const base::Context& ctx, const std::string& address) {
    auto raw = tcp->Dial("tcp", address);
    EXPECT_TRUE(raw.ok());
    return raw.ok() ? tlsdial::Client(ctx, *raw, cfg) : raw.error();
  };
  auto request = [&](const tlstest::TLSServer& srv) {
    tlsdial::HTTPSRequest req;
    req.URL = "https://relay.test:" + std::to_string(srv.port()) + "/";
    req.Timeout = 20s;
    return tlsdial::DoHTTPS(
        req,
        [&](const base::Context& ctx, std::string_view n, std::string_view) {
          return tcp->DialContext(ctx, n, srv.address());
        },
        cfg);
  };

  std::vector<Case> cases = {
      {"lookups, new and cached", 50,
       [&] {
         std::string host = "h" + std::to_string(hosts++) + ".test";
         ASSERT_TRUE(resolver->LookupIP(base::Background(), host).ok());
         ASSERT_TRUE(resolver->LookupIP(base::Background(), host).ok());
       }},
      {"failed lookups", 50,
       [&] {
         ASSERT_FALSE(
             resolver->LookupIP(base::Background(), "gone" + std::to_string(hosts++)).ok());
       }},
      {"plain dials", 50,
       [&] { ASSERT_TRUE(tcp->Dial("tcp", "127.0.0.2:" + port).ok()); }},
      {"refused dials", 50,
       [&] { ASSERT_FALSE(tcp->Dial("tcp", "127.0.0.2:" + refused).ok()); }},
      {"dials cancelled while connecting", 3,
       [&] {
         CancelSoon c;
         auto d = tcp->DialContext(c.ctx.first, "tcp", "[::1]:" + port);
         ASSERT_FALSE(d.ok());
       }},
      {"races whose first attempt is left behind", 2,
       [&] {
         auto d = racer.DialContext(base::Background(), "tcp", "relay.test:" + port);
         ASSERT_TRUE(d.ok()) << d.error().Text();
         sockaddr_storage peer{};
         socklen_t len = sizeof peer;
         ::getsockname((*d)->fd(), reinterpret_cast<sockaddr*>(&peer), &len);
         ASSERT_EQ(peer.ss_family, AF_INET);  // ::1 never answered
       }},
      {"races where every address refuses, then the fallback's", 20,
       [&] { ASSERT_FALSE(racer.DialContext(base::Background(), "tcp", "relay.test:" + refused).ok()); }},
      {"races cancelled while connecting", 3,
       [&] {
         CancelSoon c;
         ASSERT_FALSE(racer.DialContext(c.ctx.first, "tcp", "relay.test:" + port).ok());
       }},
      {"handshakes", 20,
       [&] {
         auto c = handshake(base::Background(), trusted.address());
         ASSERT_TRUE(c.ok()) << c.error().Text();
       }},
      {"rejected handshakes", 20,
       [&] { ASSERT_FALSE(handshake(base::Background(), untrusted.address()).ok()); }},
      {"handshakes cancelled while waiting", 3,
       [&] {
         CancelSoon c;
         ASSERT_FALSE(handshake(c.ctx.first, silent.address()).ok());
       }},
      {"HTTPS requests", 10,
       [&] {
         auto r = request(web);
         ASSERT_TRUE(r.ok()) << r.error().Text();
       }},
      {"HTTPS requests to an untrusted server", 10,
       [&] { ASSERT_FALSE(request(strangerWeb).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.op();  // a first run may open what lives as long as the process
    size_t before = steadyDescriptors();
    for (int i = 0; i < c.times; i++) c.op();
    EXPECT_EQ(settledDescriptors(before), before) << c.name;
  }
}

}  // namespace
}  // namespace lm::net
