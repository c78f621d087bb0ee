/*
 * Runs TLS client handshakes against loopback servers to check the two verification steps of
 * MakeConfig: the system roots first, then the anchor set, which is built only when the first step
 * fails. World points SSL_CERT_FILE at a temporary system CA and keeps a separate root as the
 * anchors. Its handshake helper builds a debug config that logs one line per step, dials TCP and
 * runs Client. Other tests cover the key log file, a deadline ending a stalled handshake, the
 * built-in bundle, the curl status callback and the misuses that end the process.
 */
#include "net/tlsdial/tlsdial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "net/netns/netns.h"
#include "net/tlstest.h"
#include "testutil/scoped.h"

namespace lm::net::tlsdial {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tlstest::KeyCert;

// Keeps each formatted log line in order so a test can compare the exact sequence; logf captures
// this, so the Logged must outlive any config made with it.
struct Logged {
  std::vector<std::string> lines;
  types::logger::Logf logf() {
    return [this](std::string_view f, base::Args a) { lines.push_back(base::Sprintfv(f, a)); };
  }
};

// A test world: a CA the "system" trusts (through SSL_CERT_FILE), a separate
// root that only the test's anchor set holds, and server certificates.
struct World {
  testutil::TempDir dir{"lmtls"};
  KeyCert sysCA = tlstest::Make("System Test CA", nullptr, true);
  // The anchors hold only this root, so a chain through bakeInter passes the second step only when
  // the server sends the intermediate itself.
  KeyCert bakeRoot = tlstest::Make("CertAuth", nullptr, true);
  KeyCert bakeInter = tlstest::Make("CertAuth Intermediate", &bakeRoot, true);
  Anchors anchors{bakeRoot.CertPEM()};
  std::optional<testutil::Env> certFile, certDir;

  // The system step can trust only sysCA, through system.pem; the certs directory is left empty
  // and adds no roots.
  World() {
    tlstest::WriteFile(dir / "system.pem", sysCA.CertPEM());
    std::filesystem::create_directory(dir.path() / "certs");
    certFile.emplace("SSL_CERT_FILE", dir / "system.pem");
    certDir.emplace("SSL_CERT_DIR", dir / "certs");
  }

  // keyLog, when given, names the key log file; without it the option is the empty string, as the
  // other tests pass "".
  base::Result<std::unique_ptr<Conn>> handshake(const tlstest::TLSServer& srv,
                                                const std::string& host, Logged* log,
                                                std::optional<std::string> keyLog = {}) {
    Options o;
    o.anchors = &anchors;
    o.debug = true;
    o.logf = log->logf();
    o.keyLogFile = keyLog ? *keyLog : std::string();
    Config cfg = MakeConfig(host, nullptr, o);
    auto raw = netns::NewTCPDialer({}, nullptr)->Dial("tcp", srv.address());
    if (!raw.ok()) return raw.error();
    return Client(base::Background(), *raw, cfg);
  }
};

// Reads once into a 64-byte buffer, so the reply must arrive in one read and fit; a failed read
// gives the empty string.
std::string echo(Conn& c, std::string_view msg) {
  EXPECT_TRUE(c.Write(msg).ok());
  std::string got(64, '\0');
  auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_TRUE(n.ok());
  got.resize(n.ok() ? *n : 0);
  return got;
}

// A leaf under sysCA passes the first step, so only the one "sys" line is logged; the ":443" in
// the host does not stop relay.test from matching.
TEST(TLSDial, SystemRootsAcceptWithoutBuildingTheAnchors) {
  World w;
  KeyCert leaf = tlstest::Make("relay.test", &w.sysCA, false, "DNS:relay.test");
  tlstest::TLSServer srv("127.0.0.2", leaf);
  Logged log;
  auto c = w.handshake(srv, "relay.test:443", &log);  // the port is not part of the name
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(echo(**c, "ping"), "ping");
  // Only a failed system step, as in the next test, makes Built() true.
  EXPECT_FALSE(w.anchors.Built());
  EXPECT_THAT(log.lines, ElementsAre("tlsdial(sys \"relay.test:443\"): <nil>"));
}

TEST(TLSDial, BuiltInAnchorAcceptsAtTheSecondStep) {
  World w;
  KeyCert leaf = tlstest::Make("relay.test", &w.bakeInter, false, "DNS:relay.test");
  // The system roots lack bakeRoot, so the first step logs an x509 error and the second, with the
  // anchors, accepts.
  tlstest::TLSServer srv("127.0.0.3", leaf,
                         {w.bakeInter});  // the intermediate comes from the server
  Logged log;
  auto c = w.handshake(srv, "relay.test", &log);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(echo(**c, "pong"), "pong");
  EXPECT_TRUE(w.anchors.Built());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_THAT(log.lines[0], HasSubstr("tlsdial(sys \"relay.test\"): x509: "));
  EXPECT_EQ(log.lines[1], "tlsdial(bake \"relay.test\"): <nil>");

  // Without the intermediate the chain reaches no anchor.
  tlstest::TLSServer bare("127.0.0.3", leaf);
  Logged log2;
  EXPECT_FALSE(w.handshake(bare, "relay.test", &log2).ok());
}

// Each case fails both steps, and the error returned is the first step's. In the third case the
// system step stops at the missing issuer, so that is the returned text although the name is also
// wrong.
TEST(TLSDial, RejectionsCarryTheSystemStepsError) {
  World w;
  struct Case {
    const char* name;
    KeyCert leaf;
    std::vector<KeyCert> chain;
    std::string host;
    std::string want;  // the error returned
  } cases[] = {
      {"self-signed outside both sets",
       tlstest::Make("relay.test", nullptr, false, "DNS:relay.test"),
       {},
       "relay.test",
       "x509: self-signed certificate"},
      {"system chain, wrong name",
       tlstest::Make("relay.test", &w.sysCA, false, "DNS:relay.test"),
       {},
       "other.test",
       "x509: certificate is not valid for \"other.test\""},
      {"anchored chain, wrong name",
       tlstest::Make("relay.test", &w.bakeInter, false, "DNS:relay.test"),
       {w.bakeInter},
       "other.test",
       "x509: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::TLSServer srv("127.0.0.2", c.leaf, c.chain);
    Logged log;
    auto conn = w.handshake(srv, c.host, &log);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), c.want);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], base::Sprintf("tlsdial(sys %q): %s", c.host, c.want));
    EXPECT_THAT(log.lines[1], HasSubstr("tlsdial(bake"));
    EXPECT_NE(log.lines[1], "tlsdial(bake \"" + c.host + "\"): <nil>");
  }
}

// MakeConfig opens the key log, so the warning and the 0600 mode are checked before any dial. Each
// line is a label, the client random as 64 hex digits and a secret; a handshake may write several
// labels, so three handshakes give at least three lines but exactly three distinct randoms.
TEST(TLSDial, KeyLogFileGetsTheSecretsOfEveryHandshake) {
  World w;
  KeyCert leaf = tlstest::Make("relay.test", &w.sysCA, false, "DNS:relay.test");
  tlstest::TLSServer srv("127.0.0.2", leaf);
  std::string path = w.dir / "keys.log";
  Logged log;
  Options o;
  o.anchors = &w.anchors;
  o.logf = log.logf();
  o.debug = false;
  o.keyLogFile = path;
  Config cfg = MakeConfig("relay.test", nullptr, o);
  EXPECT_THAT(log.lines, ElementsAre("WARNING: writing to SSLKEYLOGFILE " + path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 3; i++) {
    auto raw = netns::NewTCPDialer({}, nullptr)->Dial("tcp", srv.address());
    ASSERT_TRUE(raw.ok());
    auto c = Client(base::Background(), *raw, cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
  }
  std::ifstream f(path);
  std::regex line("^[A-Z_0-9]+ ([0-9a-f]{64}) [0-9a-f]{64,}$");
  std::set<std::string> randoms;
  int lines = 0;
  for (std::string l; std::getline(f, l); lines++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    randoms.insert(m[1]);
  }
  EXPECT_EQ(randoms.size(), 3u);  // one client random per handshake
  EXPECT_GE(lines, 3);
  EXPECT_EQ(log.lines.size(), 1u);  // the warning once per configuration
}

// The server reads until the client closes and never answers, so the handshake waits until the 150
// ms deadline ends it.
TEST(TLSDial, ContextEndsAStalledHandshake) {
  // A server that accepts and never speaks TLS.
  nettest::Server silent("127.0.0.2", [](int fd) {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  });
  World w;
  Config cfg = MakeConfig("relay.test", nullptr,
                          {.anchors = &w.anchors, .debug = false, .logf = {}, .keyLogFile = ""});
  auto raw = netns::NewTCPDialer({}, nullptr)->Dial("tcp", silent.address());
  ASSERT_TRUE(raw.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(150));
  auto c = Client(ctx, *raw, cfg);
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
}

// PEM_read_bio_X509 returns null at the end of the data and leaves an error queued, which
// ERR_clear_error drops; X509_NAME_oneline gives the "/CN=..." form matched exactly below.
TEST(TLSDial, BuiltInBundleHoldsTheTwoAnchors) {
  std::string pem(BuiltinAnchorsPEM());
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<std::string> subjects;
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    subjects.push_back(buf);
    X509_free(c);
  }
  BIO_free(b);
  ERR_clear_error();
  EXPECT_THAT(subjects, ::testing::Contains(HasSubstr("CN=ISRG Root X1")));
  EXPECT_THAT(subjects, ::testing::Contains("/CN=CertAuth"));
}

// The header lines of one response, as curl hands them over, and the status kept.
TEST(TLSDial, CurlStatusHeaderKeepsTheLastStatusLine) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "\r\n"}, "200 OK"},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       "404 Not Found"},
      {{"HTTP/2 204\r\n"}, "204"},
      {{"HTTP/1.1   503 Service Unavailable\n"}, "503 Service Unavailable"},
      {{"HTTP/1.1\r\n"}, ""},
      {{"X-HTTP/1.1 200 OK\r\n", "Server: HTTP/9 x\r\n"}, "unset"},
  };
  // CurlStatusHeader has curl's header-callback shape (pointer, size 1, count) and must return
  // every byte, or curl aborts the transfer. Each "HTTP/" line replaces the status, so 404
  // overwrites 100 Continue; the version is dropped, spaces and line ends trimmed, and a bare
  // version gives "".
  for (const auto& c : cases) {
    std::string status = "unset";
    for (std::string line : c.lines) {
      EXPECT_EQ(CurlStatusHeader(line.data(), 1, line.size(), &status), line.size());
    }
    EXPECT_EQ(status, c.want) << c.lines.front();
  }
}

// The threadsafe style re-runs the test binary for each death check instead of forking the parent
// as it stands.
TEST(TLSDialDeathTest, ProgrammingAndBuildErrorsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Base insecure;
  insecure.InsecureSkipVerify = true;
  EXPECT_DEATH(MakeConfig("relay.test", &insecure), "unexpected base.InsecureSkipVerify");
  Base own;
  own.HasVerifyConnection = true;
  EXPECT_DEATH(MakeConfig("relay.test", &own), "unexpected base.VerifyConnection");
  // A fresh SSL_CTX verifies nothing by default, so Apply treats it as verification skipped.
  EXPECT_DEATH(
      {
        Config cfg = MakeConfig("relay.test", nullptr,
                                {.anchors = nullptr, .debug = false, .logf = {}, .keyLogFile = ""});
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // verification off
        cfg.Apply(ctx);
      },
      "unexpected base.InsecureSkipVerify");
  // A context from NewContext already has the config's verifier, so applying cfg to it again ends
  // with the VerifyConnection message.
  EXPECT_DEATH(
      {
        Config cfg = MakeConfig("relay.test", nullptr,
                                {.anchors = nullptr, .debug = false, .logf = {}, .keyLogFile = ""});
        auto ctx = cfg.NewContext();
        cfg.Apply(ctx->get());
      },
      "unexpected base.VerifyConnection");
  EXPECT_DEATH(
      {
        Anchors bogus("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
        bogus.Store();
      },
      "bogus PEM");
  // A key log path that cannot be opened ends the process inside MakeConfig.
  EXPECT_DEATH(
      MakeConfig(
          "relay.test", nullptr,
          {.anchors = nullptr, .debug = false, .logf = {}, .keyLogFile = "/nonexistent/dir/keys"}),
      "open /nonexistent/dir/keys");
}

}  // namespace
}  // namespace lm::net::tlsdial
