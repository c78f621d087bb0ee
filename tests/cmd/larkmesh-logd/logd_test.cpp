// The development log server's checks, and the uploader against it over
// real HTTPS: order, compression, statuses, dropped connections, a server
// that is down for a while.
#include <gtest/gtest.h>
#include <zstd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/larkmesh-logd/logd.h"
#include "logtail/logtail.h"
#include "net/tlsdial/tlsdial.h"
#include "safesocket/safesocket.h"
#include "net/nettest.h"
#include "testutil/scoped.h"

namespace lm::cmd::larkmesh_logd {
namespace {

using namespace std::chrono_literals;

std::string Zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

TEST(CheckUpload, Table) {
  const std::string batch = "[{\"text\": \"a\\n\"}\n,{\"v\":1,\"text\": \"b\"}\n]";
  struct Case {
    std::string name;
    std::string body, encoding, orig;
    std::string err;  // "" accepted
    size_t entries = 0;
  };
  const std::vector<Case> cases = {
      {"plain batch", batch, "", "", "", 2},
      {"empty array", "[]", "", "", "", 0},
      {"zstd with its length", Zstd(batch), "zstd", std::to_string(batch.size()), "", 2},
      {"zstd without a declared length", Zstd(batch), "zstd", "", "", 2},
      {"wrong declared length", Zstd(batch), "zstd", "5",
       "Orig-Content-Length \"5\" does not match the " + std::to_string(batch.size()) +
           " bytes decompressed"},
      {"not zstd", batch, "zstd", "", "zstd: Unknown frame descriptor"},
      {"truncated zstd", Zstd(batch).substr(0, 10), "zstd", "", "zstd: truncated frame"},
      {"other encoding", batch, "gzip", "", "unsupported Content-Encoding \"gzip\""},
      {"an object", "{\"text\": \"a\"}", "", "", "body is not a JSON array of objects"},
      {"array of texts", "[\"a\"]", "", "", "body is not a JSON array of objects"},
      {"not JSON", "[{\"text\": \"a\"}", "", "",
       "body is not a JSON array of objects: json: "},
      {"raw control byte", "[{\"text\": \"a\x01\"}]", "", "", "body is not a JSON array of objects: "},
      {"bytes that are not UTF-8", "[{\"text\": \"cut \xE2\x80\"}]", "", "", "", 1},
  };
  for (const Case& c : cases) {
    Checked got = CheckUpload(c.body, c.encoding, c.orig);
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Text();
      EXPECT_EQ(got.entries.size(), c.entries) << c.name;
    } else {
      ASSERT_TRUE(got.err) << c.name;
      EXPECT_TRUE(got.err.Text().starts_with(c.err)) << c.name << ": " << got.err.Text();
    }
  }
  Checked ok = CheckUpload(batch, "", "");
  EXPECT_EQ(ok.entries, (std::vector<std::string>{"{\"text\":\"a\\n\"}", "{\"v\":1,\"text\":\"b\"}"}));
}

// A log server with a certificate from a made authority, and uploaders that
// trust that authority and dial it on loopback.
class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<Certs> certs = MakeCerts();
    ASSERT_TRUE(certs.ok()) << certs.error().Text();
    certs_ = *certs;
    std::ofstream(dir_ / "cert.pem") << certs_.certPEM;
    std::ofstream(dir_ / "key.pem") << certs_.keyPEM;
    anchors_ = std::make_unique<net::tlsdial::Anchors>(certs_.caCertPEM);
    Start(0);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }

  void Start(int port, bool plain = false) {
    Options o;
    o.port = port;
    o.plain = plain;
    o.cert = dir_ / "cert.pem";
    o.key = dir_ / "key.pem";
    o.logf = [this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu_);
      notes_ += std::string(s) + "\n";
      cv_.notify_all();
    };
    base::Result<std::unique_ptr<Server>> s = Server::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    srv_ = std::move(*s);
  }

  std::shared_ptr<logtail::HTTPClient> Client() {
    logtail::HTTPOptions o;
    // Every name is on this machine: the dialer connects to the port on loopback.
    o.Dial = [this](const base::Context&, std::string_view network,
                    std::string_view address) -> base::Result<safesocket::ConnPtr> {
      {
        std::lock_guard<std::mutex> l(mu_);
        dials_.push_back(std::string(network) + " " + std::string(address));
      }
      return safesocket::DialLocalhost(std::atoi(address.substr(address.rfind(':') + 1).data()));
    };
    net::tlsdial::Options t;
    t.anchors = anchors_.get();
    t.debug = false;
    o.TLS = net::tlsdial::MakeConfig("localhost", nullptr, t);
    return logtail::NewHTTPClient(std::move(o));
  }

  logtail::Config LoggerConfig() {
    logtail::Config c;
    c.Collection = "test.larkmesh.com";
    base::Result<logtail::PrivateID> id = logtail::NewPrivateID();
    c.PrivateID = *id;
    c.BaseURL = srv_->BaseURL();
    c.HTTPC = Client();
    c.IncludeProcSequence = true;
    c.NewZstdEncoder = logtail::NewZstdEncoder;
    c.Stderr = [this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu_);
      console_ += s;
      cv_.notify_all();
    };
    return c;
  }

  // Waits until the server has stored at least n entries for c.
  std::vector<std::string> WaitForEntries(const logtail::Config& c, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    std::vector<std::string> got;
    cv_.wait_for(l, 30s, [&] {
      got = srv_->Entries(c.Collection, c.PrivateID.MarshalText());
      return got.size() >= n;
    });
    return got;
  }
  // Waits until the console has shown text at least n times.
  void WaitForConsole(std::string_view text, int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [&] {
      int k = 0;
      for (size_t at = 0; (at = console_.find(text, at)) != std::string::npos; at++) k++;
      return k >= n;
    });
  }
  std::string Console() {
    std::lock_guard<std::mutex> l(mu_);
    return console_;
  }

  testutil::TempDir dir_{"logd"};
  Certs certs_;
  std::unique_ptr<net::tlsdial::Anchors> anchors_;
  std::unique_ptr<Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string notes_, console_;
  std::vector<std::string> dials_;
};

// The sequence numbers of stored entries, in order.
std::vector<int> Sequence(const std::vector<std::string>& entries) {
  std::vector<int> seq;
  for (const std::string& e : entries) {
    size_t at = e.find("\"proc_seq\":");
    seq.push_back(at == std::string::npos ? -1 : std::atoi(e.c_str() + at + 11));
  }
  return seq;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; i++) v.push_back(i);
  return v;
}

TEST_F(Uploads, ArriveInOrderCompressedWhenItPays) {
  logtail::Config c = LoggerConfig();
  auto l = logtail::NewLogger(c);
  auto first = WaitForEntries(c, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("\"text\":\"logtail started\""), std::string::npos) << first[0];
  for (int i = 2; i <= 200; i++) l->Logf("line %d of a batch that compresses well\n", i);
  auto got = WaitForEntries(c, 200);
  EXPECT_EQ(Sequence(got), Range(1, 200));
  EXPECT_NE(got[1].find("\"text\":\"line 2 of a batch that compresses well\\n\""), std::string::npos);
  std::vector<Upload> ups = srv_->Uploads();
  ASSERT_GE(ups.size(), 2u);
  // The first batch holds one short entry: sent as it is.
  EXPECT_FALSE(ups[0].Compressed);
  EXPECT_EQ(ups[0].Status, 200);
  bool anyCompressed = false;
  for (const Upload& u : ups) {
    EXPECT_EQ(u.Status, 200);
    if (u.Compressed) {
      anyCompressed = true;
      EXPECT_LT(u.Bytes + 64, u.OrigLength);
    }
  }
  EXPECT_TRUE(anyCompressed);
  EXPECT_EQ(l->Shutdown(base::Background()), base::Error());
  // Every connection came from the dialer, for the URL's host and port.
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_FALSE(dials_.empty());
  EXPECT_EQ(dials_[0], "tcp localhost:" + std::to_string(srv_->Port()));
}

TEST_F(Uploads, BadRequestIsDroppedServerErrorsAndDropsAreResent) {
  logtail::Config c = LoggerConfig();
  auto l = logtail::NewLogger(c);
  ASSERT_EQ(WaitForEntries(c, 1).size(), 1u);  // "logtail started"
  srv_->FailNext(400, 1);
  l->Write("refused batch\n");
  WaitForConsole("failed 400", 1);
  srv_->FailNext(500, 2);
  l->Write("resent batch\n");
  ASSERT_EQ(WaitForEntries(c, 2).size(), 2u);
  srv_->DropNext(1);
  l->Write("dropped once\n");
  auto got = WaitForEntries(c, 3);
  l->Close();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find("\"text\":\"resent batch\\n\""), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("\"text\":\"dropped once\\n\""), std::string::npos) << got[2];
  std::vector<Upload> ups = srv_->Uploads();
  ASSERT_EQ(ups.size(), 7u);
  std::vector<int> statuses;
  for (const Upload& u : ups) statuses.push_back(u.Status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 400, 500, 500, 200, -1, 200}));  // -1: dropped
  EXPECT_NE(ups[2].SHA256, ups[1].SHA256);  // the 400 batch is not sent again
  EXPECT_EQ(ups[3].SHA256, ups[2].SHA256);  // the same body each time
  EXPECT_EQ(ups[4].SHA256, ups[2].SHA256);
  EXPECT_EQ(ups[6].SHA256, ups[5].SHA256);
  std::string out = Console();
  EXPECT_NE(out.find("failed 400: \"injected fault: status 400\\n\""), std::string::npos) << out;
  EXPECT_EQ(out.find(c.PrivateID.MarshalText()), std::string::npos);
}

TEST_F(Uploads, ServerDownForAWhileLosesNothing) {
  logtail::Config c = LoggerConfig();
  auto l = logtail::NewLogger(c);
  ASSERT_EQ(WaitForEntries(c, 1).size(), 1u);
  int port = srv_->Port();
  srv_->Stop();
  srv_.reset();
  for (int i = 2; i <= 50; i++) l->Logf("while down %d\n", i);
  WaitForConsole("logtail: upload: ", 3);
  EXPECT_EQ(Console().find(c.PrivateID.MarshalText()), std::string::npos);
  Start(port);
  auto got = WaitForEntries(c, 49);
  EXPECT_EQ(Sequence(got), Range(2, 50));  // the new server's store starts empty
  l->Close();
}

TEST_F(Uploads, PlainHTTPWithTheDialerAndWithoutIt) {
  testutil::Env noProxy("NO_PROXY", "*");
  srv_->Stop();
  Start(0, true);
  EXPECT_TRUE(srv_->BaseURL().starts_with("http://localhost:"));
  for (bool dialer : {true, false}) {
    logtail::Config c = LoggerConfig();
    if (!dialer) c.HTTPC = logtail::NewHTTPClient({});
    auto l = logtail::NewLogger(c);
    l->Write("over plain HTTP\n");
    auto got = WaitForEntries(c, 2);
    ASSERT_EQ(got.size(), 2u) << "dialer " << dialer;
    EXPECT_NE(got[1].find("over plain HTTP"), std::string::npos);
    l->Close();
  }
}

TEST_F(Uploads, ContextEndsAPostToAServerThatNeverAnswers) {
  testutil::Env noProxy("NO_PROXY", "*");
  // Reads what comes and never answers; says when the request has arrived
  // (for TLS, which never gets past the client's hello: the connection).
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  nettest::Server silent("127.0.0.1", [&](int fd) {
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      bool head = got.find("\r\n\r\n") != std::string::npos;
      got.append(buf, static_cast<size_t>(n));
      if (!head && (got.find("\r\n\r\n") != std::string::npos || got[0] == '\x16')) {
        std::lock_guard l(mu);
        arrived++;
        cv.notify_all();
      }
    }
  });
  const std::string origin = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string name, scheme;
    bool dialer;
  };
  const std::vector<Case> cases = {
      {"https with the dialer", "https", true},
      {"http with the dialer", "http", true},
      {"http without it", "http", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<logtail::HTTPClient> client = c.dialer ? Client() : logtail::NewHTTPClient({});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    int before;
    {
      std::lock_guard l(mu);
      before = arrived;
    }
    std::thread canceller([&, cancel = cancel] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return arrived > before; });
      cancel();
    });
    logtail::HTTPRequest req;
    req.ctx = ctx;
    req.URL = c.scheme + "://" + origin + "/c/test/secret-id";
    req.Body = "[]";
    base::Result<logtail::HTTPResponse> got = client->Post(req);
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(),
              "Post \"" + c.scheme + "://" + origin + "/...\": context canceled");
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));

    // The client is whole: its next request goes through (to the log
    // server, whose certificate only the dialer's uploader trusts).
    if (c.dialer) {
      base::Result<logtail::PrivateID> id = logtail::NewPrivateID();
      ASSERT_TRUE(id.ok());
      req.ctx = base::Background();
      req.URL = srv_->BaseURL() + "/c/test/" + id->MarshalText();
      base::Result<logtail::HTTPResponse> next = client->Post(req);
      ASSERT_TRUE(next.ok()) << next.error().Text();
      EXPECT_EQ(next->StatusCode, 200);
    }
  }
}

// An HTTP proxy that tunnels every CONNECT to the target's port on loopback,
// recording the request head it was given.
class ConnectProxy {
 public:
  ConnectProxy()
      : srv_("127.0.0.1", [this](int fd) { serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  void serve(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
    {
      std::lock_guard<std::mutex> l(mu_);
      heads_.push_back(head);
    }
    size_t colon = head.find(':'), sp = head.find(' ', colon);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos) return;
    int port = std::atoi(head.substr(colon + 1, sp - colon - 1).c_str());
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      nettest::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28);
      ::close(up);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    nettest::WriteAll(fd, ok.data(), ok.size());
    nettest::Splice(fd, up);
    ::close(up);
  }
  std::mutex mu_;
  std::vector<std::string> heads_;
  nettest::Server srv_;
};

TEST_F(Uploads, ThroughTheProxyOfTheEnvironment) {
  srv_->Stop();
  Start(0, true);
  ConnectProxy proxy;
  testutil::Env httpProxy("HTTP_PROXY",
                          "http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  const std::string target = "logs.test:" + std::to_string(srv_->Port());
  for (bool exempt : {false, true}) {
    testutil::Env noProxy("NO_PROXY", exempt ? std::optional<std::string>("logs.test") : std::nullopt);
    testutil::Env noProxyLower("no_proxy", std::nullopt);
    logtail::Config c = LoggerConfig();
    c.BaseURL = "http://" + target;
    auto l = logtail::NewLogger(c);
    auto got = WaitForEntries(c, 1);
    ASSERT_EQ(got.size(), 1u) << "exempt " << exempt;
    l->Close();
  }
  std::vector<std::string> heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);  // the exempt host went straight
  EXPECT_EQ(heads[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(dials_.front(), "tcp 127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(dials_.back(), "tcp " + target);
}

TEST(Logd, WritesItsAuthorityAndSignsWithAGivenOne) {
  testutil::TempDir dir("logd");
  Options o;
  o.caOut = dir / "ca.pem";
  o.dataDir = dir / "data";
  o.logf = [](std::string_view) {};
  base::Result<std::unique_ptr<Server>> s = Server::Start(o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::ifstream in(o.caOut);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(pem, (*s)->CAPEM());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  (*s)->Stop();

  base::Result<Certs> ca = MakeCerts();
  ASSERT_TRUE(ca.ok());
  std::ofstream(dir / "given.pem") << ca->caCertPEM;
  std::ofstream(dir / "given.key") << ca->caKeyPEM;
  Options g;
  g.caCert = dir / "given.pem";
  g.caKey = dir / "given.key";
  g.logf = [](std::string_view) {};
  s = Server::Start(g);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->CAPEM(), ca->caCertPEM);
  (*s)->Stop();

  g.caKey = dir / "missing.key";
  EXPECT_FALSE(Server::Start(g).ok());
}

}  // namespace
}  // namespace lm::cmd::larkmesh_logd
