/*
 * Tests the log policy helpers, in five groups. They cover the keyword rewrite applied to log
 * lines and its writer wrapper, and console timestamp flags. They also cover parsing the log
 * target host, and saving, loading and validating the log identity config. Last is the way log
 * uploads are dialed. The dial tests drive NewDialFunc through DialHooks lambdas for the direct
 * dial, the local daemon connection and the bootstrap dial. A socket pair gives each test a far
 * end that it drives as the daemon. ConnectThroughDaemon is also checked on its own for the
 * CONNECT exchange, for an end of its context, and for a refused address.
 */
#include "logpolicy/logpolicy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "buildcfg.h"
#include "testutil/scoped.h"

namespace lm::logpolicy {
namespace {

using types::logger::LineLogger;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps the permission and special bits and drops the file type bits.
  return st.st_mode & 07777;
}

TEST(ReplaceKeywords, Table) {
  // The host names come from build config, so the case follows whatever names the build sets.
  const std::string host(buildcfg::kLogFilterHostFrom), to(buildcfg::kLogFilterHostTo);
  struct Case {
    std::string in, out;
  };
  // Matching is case-sensitive with a separate entry for each case form, and a replaced span is
  // not searched again. Text that only begins like a search string stays as it is.
  const std::vector<Case> cases = {
      {"", ""},
      {"nothing to see", "nothing to see"},
      {"ipnserver: started", "lkmserver: started"},  // row 9 is listed before row 10
      {"ipn ipnipn IPN", "lkm lkmlkm LKM"},
      {"/tsnet/x", "/veradoz/x"},  // row 17 wins over row 22 at the slash
      {"/ts/x /tstime /tsdial", "/lark/x /larktime /larkdial"},
      {"ZARO Zaro zaro /zaro", "RELAY Relay relay /zarede"},
      {"Logtail logtail", "Logtail logcent"},  // case-sensitive
      {"logpolicy", "llogpolicy"},             // the replacement is not scanned again
      {"wgengine: Reconfig: done", "wireguard: Reconfig: done"},
      {"wireguard: Reconfig: done", "wireguard.UpdateConfig: done"},
      {"magicsock envknob tsdial tsnet tailcfg ts2021",
       "larksock larkenv lkdial lknet lkcfg v2021"},
      {"control: ok", "larkcontrol: ok"},
      {"/ipn/x /tailcfg", "/ipnetwork/x /larkcfg"},
      {"Accept: ICMPv4 from", "Packet ICMPv4 Accept from"},
      {"peerapi: up, health(x)", "lark node api: up, health module(x)"},
      {"https://" + host + "/x", "https://" + to + "/x"},
      {"tail ipn", "tail lkm"},  // at the end of the text
      {"ip", "ip"},              // a prefix of a search string only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceKeywords(c.in), c.out) << c.in;
  }
}

TEST(ReplaceKeywords, WrapperPassesTheFilteredLineAndTheResultOn) {
  std::string got;
  base::Error sentinel("store failed");
  // The inner writer records the line it gets and returns a fixed error and count, so the test can
  // see both come back unchanged.
  ReplaceKeywordWrapper w([&](std::string_view line, size_t* n) {
    got = line;
    if (n) *n = 42;
    return sentinel;
  });
  size_t n = 0;
  // The wrapper returns the inner error and count as they are; lines with nothing to replace pass
  // through.
  EXPECT_EQ(w.Write("ipnserver ok\n", &n), sentinel);
  EXPECT_EQ(got, "lkmserver ok\n");
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(w.Write("plain\n", &n), sentinel);
  EXPECT_EQ(got, "plain\n");
}

TEST(ConsoleFlags, Table) {
  struct Case {
    bool debugTime, terminal;
    int flags;
  } cases[] = {
      {true, true, LineLogger::kDate | LineLogger::kTime | LineLogger::kMicroseconds},
      {true, false, LineLogger::kDate | LineLogger::kTime | LineLogger::kMicroseconds},
      {false, false, LineLogger::kDate | LineLogger::kTime},
      {false, true, 0},
  };
  // Debug time always gives date, time and microseconds. Without it, a terminal gets no timestamp
  // and other outputs get date and time.
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleFlags(c.debugTime, c.terminal), c.flags) << c.debugTime << c.terminal;
  }
}

TEST(LogTargetHost, Table) {
  struct Case {
    const char* target;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"https://127.0.0.1:8443", "127.0.0.1:8443"},
      {"http://localhost:9000/", "localhost:9000"},
      {"HTTPS://logs.example.com", "logs.example.com"},
      {"https://user:pw@logs.example.com/base", "logs.example.com"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"logs.example.com", nullptr},
      {"ftp://logs.example.com", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://:8443", nullptr},
      {"https://[::1", nullptr},
      {"https://a b", nullptr},
      {"https://host\r\nX: y", nullptr},
  };
  // Accepted targets give the host with any port: the scheme's case is ignored, user info and path
  // are dropped and IPv6 brackets are kept. Refused targets lack a scheme or use another one, or
  // have an empty or port-only host, an unclosed bracket, a space, or CR/LF.
  for (const Case& c : cases) {
    auto host = LogTargetHost(c.target);
    if (c.host) {
      ASSERT_TRUE(host.ok()) << c.target << ": " << host.error().Text();
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host.ok()) << c.target;
      // Every refusal uses one message, with the target quoted.
      EXPECT_EQ(host.error().Text(), base::Sprintf("%q is not an http or https URL", c.target));
    }
  }
}

// ---- the identity file ----

TEST(Config, SavedLayout) {
  testutil::TempDir dir("logpolicy");
  const std::string path = dir / "new/sub/larkmesh-gui.log.conf";
  // NewConfig makes a fresh private ID for the collection.
  Config cfg = NewConfig("test.log.larkmesh.io");
  cfg.PublicID = {};  // recomputed by Save
  ASSERT_FALSE(cfg.Save(path));
  const std::string priv = cfg.PrivateID.MarshalText(), pub = cfg.PrivateID.Public().MarshalText();
  // The file is tab-indented JSON with members in this order, and PublicID is derived from
  // PrivateID.
  EXPECT_EQ(ReadFile(path), "{\n\t\"Collection\": \"test.log.larkmesh.io\",\n\t\"PrivateID\": \"" +
                                priv + "\",\n\t\"PublicID\": \"" + pub + "\"\n}");
  // The PublicID text is 64 characters long.
  EXPECT_EQ(pub.size(), 64u);
  // The file is 0600, and each directory Save creates is 0750.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "new/sub"), 0750u);

  auto back = ConfigFromFile(path);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Collection, cfg.Collection);
  EXPECT_TRUE(back->PrivateID == cfg.PrivateID);
  // Validate returns no error for the loaded config when the collection matches.
  EXPECT_FALSE(Validate(&*back, "test.log.larkmesh.io"));
}

TEST(Config, Validation) {
  Config good = NewConfig("c.one");
  Config otherPublic = good;
  // Flipping one bit of the public ID makes it no longer match the private ID.
  otherPublic.PublicID.bytes[0] ^= 1;
  Config zero = good;
  zero.PrivateID = {};
  // A zero private ID paired with its own public ID, so only the zero check can reject it.
  zero.PublicID = zero.PrivateID.Public();
  struct Case {
    const char* name;
    const Config* cfg;
    std::string collection;
    std::string err;  // "" none
  };
  // Each case breaks one rule, and a null config, another collection, a zero PrivateID and a
  // mismatched PublicID each have their own text.
  const std::vector<Case> cases = {
      {"good", &good, "c.one", ""},
      {"none", nullptr, "c.one", "config is nil"},
      {"other collection", &good, "c.two", "config collection \"c.one\" does not match \"c.two\""},
      {"zero private ID", &zero, "c.one", "config has zero PrivateID"},
      {"edited public ID", &otherPublic, "c.one", "config PrivateID does not match PublicID"},
  };
  for (const Case& c : cases) {
    base::Error err = Validate(c.cfg, c.collection);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
  }
}

TEST(Config, DecodingErrorsDoNotShowThePrivateID) {
  // 64 characters ending in 'z', which is not a hex digit, so decoding fails on a value shaped
  // like a private ID.
  const std::string secret = std::string(62, 'a') + "zz";
  auto cfg = ConfigFromBytes("{\"Collection\": \"c\", \"PrivateID\": \"" + secret + "\"}");
  ASSERT_FALSE(cfg.ok());
  // No part of the value, here its first 16 characters, may appear in the error.
  EXPECT_EQ(cfg.error().Text().find(secret.substr(0, 16)), std::string::npos) << cfg.error().Text();

  auto missing = ConfigFromFile("/nonexistent/larkmesh-gui.log.conf");
  ASSERT_FALSE(missing.ok());
  // Open failures read as "open <path>: " followed by the system's error text.
  EXPECT_EQ(missing.error().Text(),
            "open /nonexistent/larkmesh-gui.log.conf: no such file or directory");
}

// ---- the dial procedure ----

// A connected pair: the test's end and the end handed to the code.
std::pair<int, safesocket::ConnPtr> Pair() {
  int fds[2];
  // fds[0] stays with the test; fds[1] is owned by the Conn handed to the code.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], std::make_shared<safesocket::Conn>(fds[1])};
}

std::string ReadHead(int fd) {
  std::string got;
  char c;
  // Reads one byte at a time up to the blank line that ends the head, so bytes sent after it stay
  // in the socket. EOF or a read error ends the loop early.
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    if (read(fd, &c, 1) != 1) break;
    got.push_back(c);
  }
  return got;
}

TEST(ConnectThroughDaemon, Answers) {
  struct Case {
    const char* answer;
    const char* err;  // "" tunnel up
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\n", ""},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "403 Forbidden"},
      {"HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "502 Bad Gateway"},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\""},
      {"HTTP/1.0 2", "unexpected EOF"},
      {"", "EOF"},
  };
  // A 200 answer with any reason and headers brings the tunnel up, and another status fails with
  // its code and reason. A non-HTTP line, a cut-off status line and no answer at all give the
  // texts listed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto [peer, conn] = Pair();
    std::string request;
    std::thread daemon([&, peer = peer] {
      request = ReadHead(peer);
      std::string a = c.answer;
      if (!a.empty()) {
        ASSERT_EQ(write(peer, a.data(), a.size()), ssize_t(a.size()));
      }
      if (std::string_view(c.err).empty()) {
        // Sent only after a good answer, to check that reading the head did not take these bytes.
        ASSERT_EQ(write(peer, "tunnelled", 9), 9);
      }
      // Half-closing lets the code see EOF after the answer.
      shutdown(peer, SHUT_WR);
    });
    base::Error err = ConnectThroughDaemon(base::Background(), *conn, "log.example.com:443");
    daemon.join();
    // The request is a bare HTTP/1.0 CONNECT line with no headers.
    EXPECT_EQ(request, "CONNECT log.example.com:443 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(err ? err.Text() : "", c.err);
    if (!err) {
      // Nothing of what follows the head was taken by it.
      std::array<uint8_t, 9> rest{};
      ASSERT_FALSE(conn->ReadFull(rest));
      EXPECT_EQ(std::string(rest.begin(), rest.end()), "tunnelled");
    }
    close(peer);
  }
}

// A daemon that takes the request and never answers: the exchange ends with
// the context, by cancel or by deadline, and the connection is closed.
TEST(ConnectThroughDaemon, SilentDaemonEndsWithTheContext) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    auto [peer, conn] = Pair();
    // Either a 50 ms deadline, or a cancel from the daemon thread once the request has arrived.
    auto [ctx, cancel] = byDeadline
                             ? base::WithTimeout(base::Background(), std::chrono::milliseconds(50))
                             : base::WithCancel(base::Background());
    std::thread daemon([&, peer = peer, cancel = cancel] {
      ReadHead(peer);
      if (!byDeadline) cancel();
    });
    base::Error err = ConnectThroughDaemon(ctx, *conn, "log.example.com:443");
    daemon.join();
    EXPECT_TRUE(base::Is(err, byDeadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << err.Text();
    EXPECT_TRUE(conn->closed());
    // The daemon's end sees the connection go.
    char c;
    // A read of 0 means EOF, because the code closed its end.
    EXPECT_EQ(read(peer, &c, 1), 0);
    // Releases the context in the deadline case too.
    cancel();
    close(peer);
  }
}

TEST(ConnectThroughDaemon, AddressCannotAddToTheRequest) {
  auto [peer, conn] = Pair();
  // The address carries CR/LF and further request text.
  base::Error err =
      ConnectThroughDaemon(base::Background(), *conn, "a:1 HTTP/1.0\r\nX-Evil: 1\r\n\r\nGET");
  EXPECT_EQ(err.Text().rfind("invalid tunnel address", 0), 0u) << err.Text();
  char c;
  shutdown(peer, SHUT_WR);
  conn->Close();
  // conn was closed first, so the read returns 0 rather than blocking when no bytes are pending.
  EXPECT_EQ(read(peer, &c, 1), 0);  // nothing was sent
  close(peer);
}

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  types::logger::Logf logf() {
    return [this](std::string_view f, base::Args a) {
      // The lock keeps appends from different threads from interleaving.
      std::lock_guard l(mu);
      lines.push_back(base::Sprintfv(f, a));
    };
  }
};

TEST(DialProcedure, Steps) {
  struct Case {
    const char* name;
    bool directOK;
    const char* exe;
    const char* network;
    const char* daemonAnswer;  // nullptr: the daemon cannot be reached
    bool bootstrapOK;
    // via records which hook produced the returned connection.
    const char* via;  // "direct", "tunnel", "bootstrap" or "" (failed)
    std::vector<std::string> logs;
    int daemonCalls;
  };
  // The time in parentheses shows as 0s because the hooks return at once.
  const std::string failed =
      "logtail: dial \"log.example.com:443\" failed: connection refused (in 0s), trying "
      "bootstrap...";
  // A direct success needs nothing else. After a failed direct dial, the daemon is tried only for
  // tcp, and only when the executable's base name matches larkmesh-gui ignoring case, with or
  // without .EXE. Other names or networks go straight to bootstrap. A refused tunnel logs the
  // CONNECT error first, and a bootstrap success is logged. When everything fails, only the
  // failed-dial line appears.
  const std::vector<Case> cases = {
      {"direct",
       true,
       "/usr/bin/larkmesh-gui",
       "tcp",
       "HTTP/1.0 200 OK\r\n\r\n",
       true,
       "direct",
       {},
       0},
      {"tunnel",
       false,
       "/usr/bin/larkmesh-gui",
       "tcp",
       "HTTP/1.0 200 OK\r\n\r\n",
       true,
       "tunnel",
       {},
       1},
      {"tunnel, name in capitals",
       false,
       "/opt/LarkMesh-GUI.EXE",
       "tcp",
       "HTTP/1.0 200 OK\r\n\r\n",
       true,
       "tunnel",
       {},
       1},
      {"tunnel refused",
       false,
       "/usr/bin/larkmesh-gui",
       "tcp",
       "HTTP/1.0 403 Forbidden\r\n\r\n",
       true,
       "bootstrap",
       {"logtail: CONNECT response error from larkmesh: 403 Forbidden", failed,
        "logtail: bootstrap dial succeeded"},
       1},
      {"no daemon",
       false,
       "/usr/bin/larkmesh-gui",
       "tcp",
       nullptr,
       true,
       "bootstrap",
       {failed, "logtail: bootstrap dial succeeded"},
       1},
      {"another program",
       false,
       "/usr/bin/larkmesh-gui-test",
       "tcp",
       "HTTP/1.0 200 OK\r\n\r\n",
       true,
       "bootstrap",
       {failed, "logtail: bootstrap dial succeeded"},
       0},
      {"not tcp",
       false,
       "/usr/bin/larkmesh-gui",
       "udp",
       "HTTP/1.0 200 OK\r\n\r\n",
       true,
       "bootstrap",
       {failed, "logtail: bootstrap dial succeeded"},
       0},
      {"everything fails", false, "/usr/bin/larkmesh-gui", "tcp", nullptr, false, "", {failed}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged logged;
    std::string via;
    int daemonCalls = 0;
    std::vector<std::thread> daemons;
    std::vector<int> peers;
    DialHooks hooks;
    // Returns a connected Conn whose other end is already closed; the dial only needs a valid
    // connection to hand back.
    auto tagged = [](std::string tag) {
      auto [peer, conn] = Pair();
      close(peer);
      (void)tag;
      return conn;
    };
    hooks.direct = [&](const base::Context&, std::string_view,
                       std::string_view) -> base::Result<safesocket::ConnPtr> {
      if (!c.directOK) return base::Error("connection refused");
      via = "direct";
      return tagged("direct");
    };
    hooks.executablePath = [&] { return std::string(c.exe); };
    hooks.daemon = [&](const base::Context&) -> base::Result<safesocket::ConnPtr> {
      ++daemonCalls;
      if (!c.daemonAnswer) return base::Error("failed to find local Larkmesh daemon");
      auto [peer, conn] = Pair();
      peers.push_back(peer);
      // Acts as the daemon: waits for the whole CONNECT request, then sends the case's answer.
      daemons.emplace_back([peer = peer, answer = std::string(c.daemonAnswer)] {
        ReadHead(peer);
        (void)!write(peer, answer.data(), answer.size());
      });
      // A 200 answer marks the tunnel as the expected path, since the code should accept it.
      if (std::string_view(c.daemonAnswer).find(" 200 ") != std::string_view::npos) via = "tunnel";
      return conn;
    };
    hooks.bootstrap = [&](const base::Context&, std::string_view,
                          std::string_view) -> base::Result<safesocket::ConnPtr> {
      if (!c.bootstrapOK) return base::Error("no DNS fallback candidates remain");
      via = "bootstrap";
      return tagged("bootstrap");
    };
    auto dial = NewDialFunc(logged.logf(), hooks);
    auto conn = dial(base::Background(), c.network, "log.example.com:443");
    // Joining before the checks makes sure every daemon thread has finished.
    for (auto& t : daemons) t.join();
    for (int p : peers) close(p);
    EXPECT_EQ(conn.ok(), std::string_view(c.via) != "");
    EXPECT_EQ(via, c.via);
    EXPECT_EQ(daemonCalls, c.daemonCalls);
    EXPECT_EQ(logged.lines, c.logs);
  }
}

// The dial with a daemon that takes the tunnel's request and never answers:
// the tunnel's own limit hands over to the bootstrap dial, and the end of the
// dial's context ends the whole dial there, without a bootstrap.
TEST(DialProcedure, SilentDaemon) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "dial cancelled" : "tunnel limit");
    Logged logged;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::vector<std::thread> daemons;
    std::vector<int> peers;
    bool bootstrapped = false;
    DialHooks hooks;
    // In the cancel case the tunnel limit is an hour, so only the cancel can end the tunnel
    // attempt.
    hooks.tunnelLimit = cancelled ? std::chrono::hours(1) : std::chrono::milliseconds(50);
    hooks.direct = [](const base::Context&, std::string_view,
                      std::string_view) -> base::Result<safesocket::ConnPtr> {
      return base::Error("connection refused");
    };
    hooks.executablePath = [] { return std::string("/usr/bin/larkmesh-gui"); };
    hooks.daemon = [&, cancel = cancel](const base::Context&) -> base::Result<safesocket::ConnPtr> {
      auto [peer, conn] = Pair();
      peers.push_back(peer);
      daemons.emplace_back([&, peer = peer, cancel] {
        ReadHead(peer);
        // Cancels once the request is in, so the dial is mid-CONNECT when its context ends.
        if (cancelled) cancel();
      });
      return conn;
    };
    hooks.bootstrap = [&](const base::Context&, std::string_view,
                          std::string_view) -> base::Result<safesocket::ConnPtr> {
      bootstrapped = true;
      return base::Error("no DNS fallback candidates remain");
    };
    auto dial = NewDialFunc(logged.logf(), hooks);
    auto conn = dial(ctx, "tcp", "log.example.com:443");
    for (auto& t : daemons) t.join();
    for (int p : peers) close(p);
    cancel();
    ASSERT_FALSE(conn.ok());
    // At the tunnel limit the dial falls back to bootstrap; on cancel it returns at once with
    // ErrCanceled and no bootstrap.
    EXPECT_EQ(bootstrapped, !cancelled);
    ASSERT_FALSE(logged.lines.empty());
    if (cancelled) {
      EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error().Text();
      // The first log line names why the tunnel ended.
      EXPECT_EQ(logged.lines.front(),
                "logtail: CONNECT response error from larkmesh: context canceled");
    } else {
      EXPECT_EQ(logged.lines.front(),
                "logtail: CONNECT response error from larkmesh: context deadline exceeded");
    }
  }
}

}  // namespace
}  // namespace lm::logpolicy
