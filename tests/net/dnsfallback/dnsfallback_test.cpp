/*
 * Tests the DNS fallback, which asks relays from a relay map over HTTPS for a host's addresses.
 * Candidates turns a map into an ordered list of relay addresses. ParseAnswer reads a relay's JSON
 * reply. LookupWith tries the candidates in turn, with a time limit per relay, and logs each step.
 * Relays starts TLS servers on loopback addresses sharing one port, with a leaf signed by a test
 * anchor. Its options() gives LookupWith the map, port, anchors, a no-op shuffle and a log. The
 * last test runs a full HTTPS request through the caching resolver, this fallback and the racing
 * dialer.
 */
#include "net/dnsfallback/dnsfallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "net/dnscache/dnscache.h"
#include "net/tlstest.h"
#include "testutil/scoped.h"

namespace lm::net::dnsfallback {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tlstest::KeyCert;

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

// Reduces candidates to their address families so that ordering can be compared without the
// addresses themselves.
std::vector<std::string> kinds(const std::vector<nameIP>& c) {
  std::vector<std::string> out;
  for (const nameIP& n : c) out.push_back(n.ip.Is4() ? "4" : "6");
  return out;
}

// A relay map of nodes "relayN.test" with the given addresses ("" for none).
controlcfg::ZAROMap relayMap(const std::vector<std::pair<std::string, std::string>>& nodes) {
  // Node i goes in region i with host relayi.test; address strings are passed through unparsed, so
  // bad text exercises Candidates' own checks.
  controlcfg::ZAROMap m;
  int i = 1;
  for (const auto& [v4, v6] : nodes) {
    controlcfg::ZARONode n;
    n.Name = std::to_string(i);
    n.RegionID = i;
    n.HostName = "relay" + std::to_string(i) + ".test";
    n.IPv4 = v4;
    n.IPv6 = v6;
    auto& r = m.Regions[i];
    r.RegionID = i;
    r.Nodes.push_back(n);
    i++;
  }
  return m;
}

// Passed as the shuffle so candidates stay in the map's order and can be asserted.
void keepOrder(std::vector<nameIP>&) {}

TEST(DNSFallback, CandidateSequence) {
  // The built-in map: seven IPv4 and one IPv6 address, two nodes with their own port.
  const controlcfg::ZAROMap& builtin = BuiltinRelayMap();
  int nodes = 0, ports = 0;
  for (const auto& [id, r] : builtin.Regions) {
    for (const auto& n : r.Nodes) {
      nodes++;
      ports += n.ZAROPort != 0;
    }
  }
  EXPECT_EQ(builtin.Regions.size(), 5u);
  EXPECT_EQ(nodes, 7);
  EXPECT_EQ(ports, 2);
  // The families alternate here too: the single IPv6 address comes second among the IPv4 ones.
  EXPECT_THAT(kinds(Candidates(builtin)), ElementsAre("4", "6", "4", "4", "4", "4"));

  // Each node gives its IPv4 address and then its IPv6 address. Unparsable text and an empty map
  // give nothing.
  struct Case {
    std::vector<std::pair<std::string, std::string>> nodes;
    std::vector<std::string> want;
  } cases[] = {
      {{{"192.0.2.1", "2001:db8::1"}, {"192.0.2.2", "2001:db8::2"}, {"192.0.2.3", "2001:db8::3"}},
       {"4", "6", "4", "6", "4", "6"}},
      {{{"", "2001:db8::1"}, {"", "2001:db8::2"}}, {"6", "6"}},
      {{{"not an ip", "192.0.2.9"}, {"2001:db8::1", ""}},
       {}},  // addresses of the wrong kind are skipped
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kinds(Candidates(relayMap(c.nodes), keepOrder)), c.want);
  }
  // Shuffled uniformly: over many runs every IPv4 node comes first some time.
  std::set<std::string> firsts;
  // Without a shuffle argument the order varies; 200 runs make it unlikely that any node is never
  // first.
  for (int i = 0; i < 200; i++) firsts.insert(Candidates(builtin)[0].dnsName);
  EXPECT_EQ(firsts.size(), 7u);
}

// A missing key, an empty list or null is an empty success. A bad address, a non-list value, a
// non-object, truncated JSON or an empty body is an error.
TEST(DNSFallback, AnswersAndQueries) {
  struct Case {
    const char* body;
    std::string want;  // addresses joined by spaces, or "error"
  } cases[] = {
      {R"({"log.test":["192.0.2.7","2001:db8::7"]})", "192.0.2.7 2001:db8::7"},
      {R"({"other.test":["192.0.2.7"]})", ""},
      {R"({"log.test":[]})", ""},
      {R"({"log.test":null})", ""},
      {R"({"log.test":["not-an-ip"]})", "error"},
      {R"({"log.test":"192.0.2.7"})", "error"},
      {R"([1,2])", "error"},
      {R"({"log.test":["192.0.2.7")", "error"},
      {"", "error"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Addr>> r = ParseAnswer(c.body, "log.test");
    std::string got;
    if (!r.ok()) {
      got = "error";
    } else {
      for (const Addr& a : *r) got += (got.empty() ? "" : " ") + a.String();
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
  // A 100 KiB body of blanks is rejected.
  EXPECT_FALSE(ParseAnswer(std::string(100 << 10, ' '), "log.test").ok());
  EXPECT_EQ(QueryEscape("log.larkmesh.com"), "log.larkmesh.com");
  // Spaces become + and reserved or non-ASCII bytes are percent-encoded byte by byte, so é becomes
  // its UTF-8 bytes %C3%A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// Relays on loopback, all on one port: relayN.test at 127.0.0.(N+1) for the
// IPv4 ones and relay8.test at ::1, with a certificate from the test's anchor.
struct Relays {
  testutil::TempDir dir{"lmdnsfb"};
  // Written as the system certificate file. The relays' leaf is signed by anchor instead, so
  // success depends on the anchors passed in options.
  KeyCert sysCA = tlstest::Make("System Test CA", nullptr, true);
  KeyCert anchor = tlstest::Make("CertAuth", nullptr, true);
  tlsdial::Anchors anchors{anchor.CertPEM()};
  const tlsdial::Anchors* trust = &anchors;  // the anchors the lookup is given
  KeyCert leaf;
  // Scoped environment overrides that hold for the Relays' lifetime.
  std::optional<testutil::Env> certFile, certDir;
  std::vector<std::unique_ptr<tlstest::TLSServer>> servers;
  std::vector<std::string> ips;
  uint16_t port = 0;
  controlcfg::ZAROMap map;
  Logged log;

  explicit Relays(std::map<std::string, tlstest::Handler> handlers, int v4 = 7) {
    tlstest::WriteFile(dir / "system.pem", sysCA.CertPEM());
    std::filesystem::create_directory(dir.path() / "certs");
    certFile.emplace("SSL_CERT_FILE", dir / "system.pem");
    certDir.emplace("SSL_CERT_DIR", dir / "certs");
    std::string san;
    std::vector<std::pair<std::string, std::string>> nodes;
    for (int i = 1; i <= v4 + 1; i++) {
      san += (san.empty() ? "" : ",") + std::string("DNS:relay") + std::to_string(i) + ".test";
      std::string ip = i <= v4 ? "127.0.0." + std::to_string(i + 1) : "::1";
      ips.push_back(ip);
      nodes.emplace_back(i <= v4 ? ip : "", i <= v4 ? "" : ip);
    }
    map = relayMap(nodes);
    leaf = tlstest::Make("relays", &anchor, false, san);
    // One free port on every address that has a handler; the others refuse.
    for (int attempt = 0; attempt < 20; attempt++) {
      servers.clear();
      // Each attempt picks a fresh port. A clash while starting any server throws, and the loop
      // retries up to 20 times.
      port = nettest::RefusingPort("127.0.0.2");
      try {
        for (const std::string& ip : ips) {
          if (handlers.contains(ip)) {
            servers.push_back(std::make_unique<tlstest::TLSServer>(ip, leaf, std::vector<KeyCert>{},
                                                                   handlers[ip], port));
          }
        }
        // Leaves on the first attempt where every handler's server started.
        break;
      } catch (const std::exception&) {
      }
    }
  }

  Options options() {
    Options o;
    o.relays = &map;
    o.port = port;
    o.tls.anchors = trust;
    o.tls.debug = false;
    o.tls.keyLogFile = "";
    o.shuffle = keepOrder;
    o.logf = log.logf();
    return o;
  }
};

// Status, body and a delay in milliseconds before the server answers.
tlstest::Answer answer(const std::string& body, int status = 200, int delayMs = 0) {
  return tlstest::Answer{status, body, delayMs};
}

TEST(DNSFallback, RelaysAreAskedInTurn) {
  std::mutex mu;
  std::vector<std::string> targets;
  // Wraps an answer so each relay also records the request target it received.
  auto record = [&](tlstest::Answer a) {
    return [&, a](const std::string& target) {
      std::lock_guard l(mu);
      targets.push_back(target);
      return a;
    };
  };
  // In candidate order: relay1 (no entry), relay8 at ::1 (500), relay2 (too slow), relay3 (the
  // answer).
  Relays r({{"127.0.0.2", record(answer(R"({"other.test":["192.0.2.1"]})"))},
            {"::1", record(answer("{}", 500))},
            {"127.0.0.3", record(answer(R"({"log.test":["192.0.2.99"]})", 200, 10000))},
            {"127.0.0.4", record(answer(R"({"log.test":["192.0.2.7","2001:db8::7"]})"))}});
  ASSERT_EQ(r.servers.size(), 4u);
  auto t0 = base::Clock::now();
  base::Result<std::vector<Addr>> ips = LookupWith(base::Background(), "log.test", r.options());
  base::Duration took = base::Clock::now() - t0;
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  EXPECT_THAT(*ips, ElementsAre(Addr::MustParse("192.0.2.7"), Addr::MustParse("2001:db8::7")));
  EXPECT_GE(took, 3s);  // the slow relay had its 3 s
  EXPECT_LT(took, 9s);  // and no longer: it would have answered at 10 s
  EXPECT_THAT(targets, ElementsAre("/bootstrap-dns?q=log.test", "/bootstrap-dns?q=log.test",
                                   "/bootstrap-dns?q=log.test", "/bootstrap-dns?q=log.test"));
  std::lock_guard l(r.log.mu);
  // Four tries, errors from relay8 and relay2, and one success. relay1's reply without the host
  // moves on with no line of its own.
  ASSERT_EQ(r.log.lines.size(), 7u);
  EXPECT_EQ(r.log.lines[0],
            "trying bootstrapDNS(\"relay1.test\", \"127.0.0.2\") for \"log.test\" ...");
  EXPECT_EQ(r.log.lines[1], "trying bootstrapDNS(\"relay8.test\", \"::1\") for \"log.test\" ...");
  EXPECT_EQ(
      r.log.lines[2],
      "bootstrapDNS(\"relay8.test\", \"::1\") for \"log.test\" error: 500 Internal Server Error");
  EXPECT_EQ(r.log.lines[3],
            "trying bootstrapDNS(\"relay2.test\", \"127.0.0.3\") for \"log.test\" ...");
  EXPECT_THAT(
      r.log.lines[4],
      HasSubstr("bootstrapDNS(\"relay2.test\", \"127.0.0.3\") for \"log.test\" error: "
                "Get \"https://relay2.test/bootstrap-dns?q=log.test\": context deadline exceeded"));
  EXPECT_EQ(r.log.lines[5],
            "trying bootstrapDNS(\"relay3.test\", \"127.0.0.4\") for \"log.test\" ...");
  EXPECT_EQ(
      r.log.lines[6],
      "bootstrapDNS(\"relay3.test\", \"127.0.0.4\") for \"log.test\" = [192.0.2.7 2001:db8::7]");
}

TEST(DNSFallback, NoRelayAnswers) {
  // No handlers, so no servers start.
  Relays r({});  // every relay refuses
  base::Result<std::vector<Addr>> ips = LookupWith(base::Background(), "log.test", r.options());
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.error().Text(), "no DNS fallback candidates remain for \"log.test\"");
  int tried = 0, failed = 0;
  for (const std::string& l : r.log.lines) {
    tried += l.starts_with("trying bootstrapDNS(");
    failed += l.find(") for \"log.test\" error: ") != std::string::npos;
  }
  // Each try is paired with a logged error.
  EXPECT_EQ(tried, 6);
  EXPECT_EQ(failed, 6);

  // A relay signed by nobody the program trusts is a failure like any other.
  KeyCert stranger = tlstest::Make("stranger", nullptr, true);
  Relays bad(
      {{"127.0.0.2", [](const std::string&) { return answer(R"({"log.test":["192.0.2.7"]})"); }}},
      1);
  tlsdial::Anchors strangers(stranger.CertPEM());
  // The lookup trusts only the stranger, so the genuine leaf fails certificate verification.
  bad.trust = &strangers;
  ips = LookupWith(base::Background(), "log.test", bad.options());
  ASSERT_FALSE(ips.ok());
  // lines[1] is the error that follows the first relay's try line.
  EXPECT_THAT(bad.log.lines[1],
              HasSubstr("error: Get \"https://relay1.test/bootstrap-dns?q=log.test\": x509: "));

  // An empty map is reported differently from every candidate failing.
  Options none = r.options();
  controlcfg::ZAROMap empty;
  none.relays = &empty;
  EXPECT_EQ(LookupWith(base::Background(), "log.test", none).error().Text(),
            "no DNS fallback options for \"log.test\"");
}

// Literals come back as they are, with no relay asked and nothing logged.
TEST(DNSFallback, LiteralsAndEndedContexts) {
  int asked = 0;
  Relays r({{"127.0.0.2", [&](const std::string&) {
               asked++;
               return answer(R"({"log.test":["192.0.2.7"]})");
             }}});
  for (const char* lit : {"192.0.2.44", "2001:db8::44"}) {
    base::Result<std::vector<Addr>> ips = LookupWith(base::Background(), lit, r.options());
    ASSERT_TRUE(ips.ok());
    EXPECT_THAT(*ips, ElementsAre(Addr::MustParse(lit)));
  }
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(r.log.lines.empty());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // An already cancelled context returns ErrCanceled before any request is made.
  EXPECT_EQ(LookupWith(ctx, "log.test", r.options()).error(), base::ErrCanceled);
  EXPECT_EQ(asked, 0);
}

// An HTTPS request to a name the system resolver does not know: the bootstrap
// lookup finds it through a relay, the racing dialer connects over the
// controlled dialer, and the server's chain ends in a built-in anchor only.
TEST(EndToEnd, UnresolvableNameThroughTheRelays) {
  const std::string logHost = "log.larkmesh.invalid";
  Relays r({{"127.0.0.2",
             [&](const std::string& target) {
               // The relay answers only the query for the log host; any other target gets 404.
               if (target != "/bootstrap-dns?q=" + logHost) return answer("{}", 404);
               return answer("{\"" + logHost + "\":[\"127.0.0.3\",\"127.0.0.4\"]}");
             }}},
           1);
  KeyCert logLeaf = tlstest::Make(logHost, &r.anchor, false, "DNS:" + logHost);
  std::atomic<int> posts{0};
  tlstest::TLSServer logServer("127.0.0.4", logLeaf, {}, [&](const std::string& target) {
    posts++;
    return answer("{\"got\":\"" + target + "\"}");
  });  // nothing listens on 127.0.0.3: the race moves on

  Options fb = r.options();
  auto resolver = std::make_shared<dnscache::Resolver>();  // the system resolver first
  // The bootstrap lookup is the resolver's fallback, used when the first lookup gives nothing for
  // the .invalid name.
  resolver->LookupIPFallback = [&](const base::Context& ctx, std::string_view host) {
    return LookupWith(ctx, host, fb);
  };
  Logged netlog;
  dnscache::Dialer dialer(netns::FromDialer(netlog.logf(), {}), resolver);

  tlsdial::Options to;
  // Only the test anchor is trusted, so the log server's chain must end in it.
  to.anchors = &r.anchors;
  to.debug = false;
  to.keyLogFile = "";
  tlsdial::Config cfg = tlsdial::MakeConfig(logHost, nullptr, to);
  tlsdial::HTTPSRequest req;
  req.Method = "POST";
  req.URL = "https://" + logHost + ":" + std::to_string(logServer.port()) + "/c/larkmesh-gui/abc";
  req.Body = "{}";
  req.Timeout = 20s;
  base::Result<tlsdial::HTTPSResponse> resp = tlsdial::DoHTTPS(
      req,
      [&](const base::Context& ctx, std::string_view n, std::string_view a) {
        // Every connection of the request goes through the racing dialer, so the host name is
        // resolved there.
        return dialer.DialContext(ctx, n, a);
      },
      cfg);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Body, "{\"got\":\"/c/larkmesh-gui/abc\"}");
  // The POST reached the server once, through 127.0.0.4.
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(netlog.lines.empty());  // loopback: no binding, nothing to report
  std::lock_guard l(r.log.mu);
  // The last fallback line is the relay's answer, carrying both addresses.
  EXPECT_THAT(r.log.lines.back(), HasSubstr("= [127.0.0.3 127.0.0.4]"));
}

}  // namespace
}  // namespace lm::net::dnsfallback
