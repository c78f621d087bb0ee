// Network support for uploads, each against a plain baseline in the same run:
//   - a cached LookupIP against a plain std::map lookup (and copy) of the same
//     answer (thread CPU time);
//   - one race over three loopback listeners (127.0.0.2, 127.0.0.3, ::1)
//     against a plain connect to the one the race picks (wall time);
//   - one handshake verified by tlsdial against one with OpenSSL's default
//     verification of the same chain, for a chain the system roots trust and
//     for one that only a built-in anchor trusts (wall time: two threads).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "net/dnscache/dnscache.h"
#include "net/tlsdial/tlsdial.h"
#include "net/tlstest.h"
#include "ratio.h"
#include "testutil/scoped.h"

namespace {

using namespace lm;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_net: %s\n", what.c_str());
  std::exit(1);
}

// ---- cached lookups ----

struct Lookups {
  std::shared_ptr<net::dnscache::Resolver> r = std::make_shared<net::dnscache::Resolver>();
  std::map<std::string, net::dnscache::IPs> plain;
  Lookups() {
    std::vector<net::dnscache::Addr> ans = {net::dnscache::Addr::MustParse("192.0.2.10"),
                                            net::dnscache::Addr::MustParse("192.0.2.11"),
                                            net::dnscache::Addr::MustParse("2001:db8::10")};
    r->Forward = [ans](const base::Context&,
                       std::string_view) -> base::Result<std::vector<net::dnscache::Addr>> {
      return ans;
    };
    r->debug = false;
    if (!r->LookupIP(base::Background(), "log.larkmesh.com").ok()) die("lookup");
    plain["log.larkmesh.com"] = net::dnscache::PickIPs(ans);
  }
};

void BM_CachedLookup(benchmark::State& state) {
  Lookups l;
  for (auto _ : state)
    benchmark::DoNotOptimize(l.r->LookupIP(base::Background(), "log.larkmesh.com"));
}
BENCHMARK(BM_CachedLookup);

// ---- racing ----

// Three listeners on one port that accept each connection and close it at
// once, on one thread each: a thread per connection, as the test servers
// start, would put thread starts into both figures and widen their spread.
// The accept queue is as long as the system allows, so that no SYN is dropped
// (a dropped SYN is retried after a second).
struct Acceptor {
  int fd;
  std::thread loop;
  explicit Acceptor(int listener) : fd(listener) {
    loop = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ::close(c);
        } else if (errno != EINTR && errno != ECONNABORTED) {
          return;
        }
      }
    });
  }
  ~Acceptor() {
    ::shutdown(fd, SHUT_RDWR);
    loop.join();
    ::close(fd);
  }
};

struct RaceSetup {
  std::vector<std::unique_ptr<Acceptor>> servers;
  uint16_t port = 0;
  RaceSetup() {
    for (int attempt = 0; attempt < 20 && servers.size() != 3; attempt++) {
      servers.clear();
      try {
        int first = nettest::Listen("127.0.0.2", 0, SOMAXCONN);
        port = nettest::PortOf(first);
        servers.push_back(std::make_unique<Acceptor>(first));
        servers.push_back(
            std::make_unique<Acceptor>(nettest::Listen("127.0.0.3", port, SOMAXCONN)));
        servers.push_back(std::make_unique<Acceptor>(nettest::Listen("::1", port, SOMAXCONN)));
      } catch (const std::exception&) {
      }
    }
    if (servers.size() != 3) die("no common port for the listeners");
  }
};

// ---- handshakes ----

struct TLSWorld {
  testutil::TempDir dir{"lmbench"};
  tlstest::KeyCert sysCA = tlstest::Make("System Bench CA", nullptr, true);
  tlstest::KeyCert anchor = tlstest::Make("CertAuth", nullptr, true);
  net::tlsdial::Anchors anchors{anchor.CertPEM()};
  std::optional<testutil::Env> certFile, certDir;
  TLSWorld() {
    tlstest::WriteFile(dir / "system.pem", sysCA.CertPEM());
    std::filesystem::create_directory(dir.path() / "certs");
    certFile.emplace("SSL_CERT_FILE", dir / "system.pem");
    certDir.emplace("SSL_CERT_DIR", dir / "certs");
  }
};

safesocket::ConnPtr dialTCP(const std::string& address) {
  auto c = net::netns::NewTCPDialer({}, nullptr)->Dial("tcp", address);
  if (!c.ok()) die(c.error().Text());
  return *c;
}

// One handshake with OpenSSL's own verification against the system roots.
void defaultHandshake(SSL_CTX* ctx, const std::string& address) {
  safesocket::ConnPtr c = dialTCP(address);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c->fd());
  SSL_set_tlsext_host_name(ssl, "relay.test");
  SSL_set1_host(ssl, "relay.test");
  if (SSL_connect(ssl) != 1) die("default handshake failed");
  SSL_free(ssl);
}

void verifiedHandshake(const net::tlsdial::Config& cfg, const std::string& address) {
  auto c = net::tlsdial::Client(base::Background(), dialTCP(address), cfg);
  if (!c.ok()) die(c.error().Text());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Cached lookups: CPU time of the calling thread.
  Lookups l;
  lm::bench::Rounds lookups = lm::bench::Interleave({
      {"map",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++) {
           auto it = l.plain.find("log.larkmesh.com");
           net::dnscache::IPs copy = it->second;
           benchmark::DoNotOptimize(copy);
         }
       }},
      {"LookupIP",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++)
           benchmark::DoNotOptimize(l.r->LookupIP(base::Background(), "log.larkmesh.com"));
       }},
  });

  // A race over three listeners: IPv6 first, so ::1 wins at once.
  RaceSetup rs;
  auto resolver = std::make_shared<net::dnscache::Resolver>();
  resolver->debug = false;
  resolver->Forward = [](const base::Context&,
                         std::string_view) -> base::Result<std::vector<net::dnscache::Addr>> {
    return std::vector{net::dnscache::Addr::MustParse("127.0.0.2"),
                       net::dnscache::Addr::MustParse("127.0.0.3"),
                       net::dnscache::Addr::MustParse("::1")};
  };
  net::dnscache::Dialer racer(net::netns::NewTCPDialer({}, nullptr), resolver);
  std::string raceAddr = "relay.test:" + std::to_string(rs.port);
  std::string plainAddr = "[::1]:" + std::to_string(rs.port);
  lm::bench::Options wall;
  wall.clock = lm::bench::Clock::kWall;
  wall.rounds = 41;
  lm::bench::Rounds races = lm::bench::Interleave(
      {
          {"connect",
           [&](int64_t n) {
             for (int64_t i = 0; i < n; i++) dialTCP(plainAddr);
           }},
          {"race",
           [&](int64_t n) {
             for (int64_t i = 0; i < n; i++) {
               auto c = racer.DialContext(base::Background(), "tcp", raceAddr);
               if (!c.ok()) die(c.error().Text());
             }
           }},
      },
      wall);

  // Handshakes: system-trusted and anchor-trusted chains.
  TLSWorld w;
  tlstest::KeyCert sysLeaf = tlstest::Make("relay.test", &w.sysCA, false, "DNS:relay.test");
  tlstest::KeyCert bakeLeaf = tlstest::Make("relay.test", &w.anchor, false, "DNS:relay.test");
  tlstest::TLSServer sysSrv("127.0.0.2", sysLeaf);
  tlstest::TLSServer bakeSrv("127.0.0.3", bakeLeaf);
  net::tlsdial::Options o;
  o.anchors = &w.anchors;
  o.debug = false;
  o.keyLogFile = "";
  net::tlsdial::Config cfg = net::tlsdial::MakeConfig("relay.test", nullptr, o);
  SSL_CTX* sysCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(sysCtx);
  SSL_CTX_set_verify(sysCtx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX* bakeCtx =
      SSL_CTX_new(TLS_client_method());  // the anchor in the store, as a default check would need
  X509_STORE_add_cert(SSL_CTX_get_cert_store(bakeCtx), w.anchor.cert.get());
  SSL_CTX_set_verify(bakeCtx, SSL_VERIFY_PEER, nullptr);
  lm::bench::Options hs = wall;
  hs.rounds = 15;
  lm::bench::Rounds sysHs = lm::bench::Interleave(
      {
          {"default",
           [&](int64_t n) {
             for (int64_t i = 0; i < n; i++) defaultHandshake(sysCtx, sysSrv.address());
           }},
          {"tlsdial",
           [&](int64_t n) {
             for (int64_t i = 0; i < n; i++) verifiedHandshake(cfg, sysSrv.address());
           }},
      },
      hs);
  lm::bench::Rounds bakeHs = lm::bench::Interleave(
      {
          {"default",
           [&](int64_t n) {
             for (int64_t i = 0; i < n; i++) defaultHandshake(bakeCtx, bakeSrv.address());
           }},
          {"tlsdial",
           [&](int64_t n) {
             for (int64_t i = 0; i < n; i++) verifiedHandshake(cfg, bakeSrv.address());
           }},
      },
      hs);
  SSL_CTX_free(sysCtx);
  SSL_CTX_free(bakeCtx);

  std::printf(
      "\ncached LookupIP %.0f ns, map lookup %.0f ns; race %.1f us, connect %.1f us;\n"
      "handshake (system roots) tlsdial %.0f us, default %.0f us; (anchor) tlsdial %.0f us, "
      "default %.0f us\n\n",
      lookups.Time(1).value * 1e9, lookups.Time(0).value * 1e9, races.Time(1).value * 1e6,
      races.Time(0).value * 1e6, sysHs.Time(1).value * 1e6, sysHs.Time(0).value * 1e6,
      bakeHs.Time(1).value * 1e6, bakeHs.Time(0).value * 1e6);
  lm::bench::Goal("cached-lookup-vs-map", lookups.Ratio(1, 0), "<=", 10);
  // A loopback connect takes some 50 us; the race adds a thread per attempt,
  // the step timer and the hand-over of the winner, some 0.1 ms in all, which
  // a real network's connect dwarfs. The goal holds that fixed cost.
  lm::bench::Goal("race-vs-plain-connect", races.Ratio(1, 0), "<=", 5);
  lm::bench::Goal("verified-handshake-vs-default", sysHs.Ratio(1, 0), "<=", 1.3);
  lm::bench::Goal("anchor-handshake-vs-default", bakeHs.Ratio(1, 0), "<=", 1.6);
  return lm::bench::ExitStatus();
}
