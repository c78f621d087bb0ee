// The local API client against a small HTTP responder on a Unix socket and
// on loopback TCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "client/larkmesh/larkmesh.h"
#include "testutil/scoped.h"

namespace lm::client::larkmesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every request with the response set last, keeping connections
// open between requests (HTTP/1.1). Records each request (head and body).
class Responder {
 public:
  // Listens on a Unix socket at path, or on loopback TCP when path is empty.
  explicit Responder(const std::string& path = "") {
    // An empty path selects loopback TCP: sin_port stays 0 from the zeroed address, so bind takes
    // a free port, and getsockname then reads that port back into port_.
    if (path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      // port_ stays 0 for a Unix-socket responder, so port() only means something in the TCP form.
      port_ = ntohs(sa.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.data(), path.size());
      // bind creates the socket file. abort stops the whole test binary rather than leaving a
      // responder that never accepts.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    }
    ::listen(fd_, 64);
    ::pipe2(stop_pipe_, O_CLOEXEC);
    // The accept thread starts only after listen and pipe2, because acceptLoop polls both the
    // listening socket and the stop pipe.
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  // Nothing ever reads the stop pipe, so one byte written here leaves its read end readable for
  // good. That wakes acceptLoop, every waitReadable in serve and every held request at the same
  // time.
  ~Responder() {
    ::write(stop_pipe_[1], "x", 1);
    // Assigning an empty jthread joins the accept thread, so no connection thread can be added to
    // conns_ once this line returns.
    accept_ = {};
    // conns_ is moved out under mu_ and joined outside it, because serve takes mu_ for each
    // request and would block on a lock held during the join.
    std::vector<std::jthread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    // clear joins each connection thread. Each one returns because its waitReadable now sees the
    // stop pipe.
    conns.clear();
    ::close(fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  // The new reply applies to every later request on every connection. A reply already built in
  // serve keeps the old values.
  void Respond(int code, std::string reason, std::string body,
               std::string type = "application/json") {
    std::lock_guard lock(mu_);
    code_ = code;
    reason_ = std::move(reason);
    body_ = std::move(body);
    type_ = std::move(type);
  }
  // Holds every answer back until the responder goes or Release is called.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Returns a copy, so a caller can inspect it while connection threads keep appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts accepted connections, never decremented, so tests can compare it with the request count
  // to see connection reuse.
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int port() const { return port_; }

 private:
  bool stopping() {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The stop pipe is checked before accept, so a connection still pending when the responder stops
  // is left unaccepted.
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and polling starts again.
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      connections_++;
      // Each connection is served on its own jthread. The thread is stored under mu_ so the
      // destructor can collect it.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Waits for c to be readable, or the responder to stop.
  bool waitReadable(int c) {
    // When the stop pipe has any event the result is false, even if c also has data, so shutdown
    // wins over pending input.
    pollfd p[2] = {{c, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    return p[1].revents == 0;
  }

  // Serves requests one after another on a single connection. Bytes read past one request stay in
  // in and start the next one, which is what lets a kept-alive client send several requests here.
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      // Reads until the blank line that ends the head. A read of 0 (peer closed) or an error
      // closes this connection only.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!waitReadable(c)) return (void)::close(c);
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      // end + 4 keeps the CRLFCRLF, so a recorded request has a blank line between its head and
      // its body.
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      // The request body, if any, follows the head.
      size_t body_len = 0;
      // Only a header spelled exactly like this counts. 18 is the length of the search string, so
      // stoul starts at the digits and stops at the next CR: "Content-Length: 2" gives 2. Without
      // the header the body is taken as empty.
      if (auto cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
        body_len = std::stoul(head.substr(cl + 18));
      }
      while (in.size() < body_len) {
        if (!waitReadable(c)) return (void)::close(c);
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      // The body is appended to the recorded head, so tests can check it with ends_with.
      head += in.substr(0, body_len);
      in.erase(0, body_len);
      std::string out;
      {
        std::unique_lock lock(mu_);
        // The request is recorded before the hold check, so a held request still shows in
        // requests().
        requests_.push_back(head);
        if (hold_) {
          lock.unlock();
          // Polling the stop pipe's own read end returns only once the destructor writes to it.
          // The client gets no answer and then sees the connection close.
          waitReadable(stop_pipe_[0]);  // until the responder stops
          return (void)::close(c);
        }
        // Content-Length is always set, so the client can tell where the body ends and keep the
        // connection for its next request.
        out = "HTTP/1.1 " + std::to_string(code_) + " " + reason_ + "\r\nContent-Type: " + type_ +
              "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      }
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
      // so only this connection ends.
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return (void)::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Index 0 is polled by every thread. Index 1 is written once, by the destructor.
  int stop_pipe_[2] = {-1, -1};
  // Guards the reply fields, hold_, connections_, requests_ and conns_.
  std::mutex mu_;
  int code_ = 200;
  std::string reason_ = "OK";
  std::string body_ = "{}";
  std::string type_ = "application/json";
  bool hold_ = false;
  int connections_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

using lm::testutil::Env;

class LocalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, which is why tmpl.data() is
    // passed.
    std::string tmpl = (fs::temp_directory_path() / "lapi-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // No sandboxed daemon unless a test writes its proof file; the process
    // counts as started long ago, so a missing socket fails at once.
    safesocket::testing::SetProcessStart(std::chrono::steady_clock::now() - 1h);
    // The lsof route runs the false command.
    safesocket::testing::SetLsofCommand({"false"});
    // The system directory points inside dir_ at a "system" entry that SetUp never creates.
    safesocket::testing::SetSystemDir((dir_ / "system").string());
  }
  // Puts back the empty lsof command and system directory before the temporary tree is removed.
  void TearDown() override {
    safesocket::testing::SetLsofCommand({});
    safesocket::testing::SetSystemDir("");
    fs::remove_all(dir_);
  }
  // Each test has its own temporary directory, so bind never finds a socket file left by another
  // test.
  std::string sock() const { return (dir_ / "d.sock").string(); }

  // Makes the sandboxed daemon's port and token findable.
  std::unique_ptr<Env> Sandboxed(int port, const std::string& token) {
    // Writes an empty proof file named sameuserproof-<port>-<token>: port 41000 and token
    // tok-en-42 give sameuserproof-41000-tok-en-42. The caller keeps the returned Env alive for as
    // long as that route should be found.
    fs::create_directories(dir_ / "shared");
    std::ofstream(dir_ / "shared" / ("sameuserproof-" + std::to_string(port) + "-" + token));
    return std::make_unique<Env>("LM_MACOS_CLI_SHARED_DIR", (dir_ / "shared").string());
  }

  fs::path dir_;
  // Holds the shared-directory variable at nullopt for the whole test, so only Sandboxed can make
  // a sandboxed daemon findable.
  Env no_shared_{"LM_MACOS_CLI_SHARED_DIR", std::nullopt};
};

// One peer, keyed by nodekey: plus 64 hex digits, and one user, keyed by the number 7. Tests use
// them to check map decoding.
const char* kStatusJSON =
    R"({"Version":"1.4.0","BackendState":"Running","AuthURL":"","LarkmeshIPs":["100.64.0.1"],)"
    R"("Self":{"ID":"self","HostName":"me"},"Health":[],"DiridIVESuffix":"ex.ts.net",)"
    R"("CurrentVeradoz":{"Name":"ex","DiridIVESuffix":"ex.ts.net","DiridIVEEnabled":true},)"
    R"("CertDomains":null,"Peer":{"nodekey:0100000000000000000000000000000000000000000000000000000000000000":)"
    R"({"ID":"p1","HostName":"peer"}},"User":{"7":{"ID":7,"LoginName":"amy@ex"}}})";

// The CRLF prefix limits a match to the start of a header line, so the request line cannot match.
// Callers add "\r\n" to the prefix when the whole value must match.
bool HasHeader(const std::string& head, std::string_view prefix) {
  return head.find("\r\n" + std::string(prefix)) != std::string::npos;
}

TEST_F(LocalClientTest, StatusOverTheSocketWithoutAuthentication) {
  Responder r(sock());
  r.Respond(200, "OK", kStatusJSON);
  LocalClient c;
  c.Socket = sock();
  auto st = c.status(base::Background(), "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->BackendState, "Running");
  EXPECT_EQ(st->Self->HostName, "me");
  ASSERT_EQ(st->Peer.size(), 1u);
  EXPECT_EQ(st->Peer.begin()->second.ID, "p1");
  EXPECT_EQ(st->User.at(7).LoginName, "amy@ex");

  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /localapi/v0/status HTTP/1.1\r\n")) << reqs[0];
  EXPECT_TRUE(HasHeader(reqs[0], "Host: local-larkmesh.sock\r\n")) << reqs[0];
  EXPECT_FALSE(HasHeader(reqs[0], "Authorization:")) << reqs[0];
}

TEST_F(LocalClientTest, KeptConnectionIsNotInheritedByChildren) {
  Responder r(sock());
  r.Respond(200, "OK", kStatusJSON);
  LocalClient c;
  c.Socket = sock();
  ASSERT_TRUE(c.status(base::Background(), "").ok());
  // curl keeps the connection for the next request: every descriptor of this
  // process connected to the daemon's socket must be closed on exec.
  int daemon_fds = 0;
  // Checks every descriptor of the process and keeps those whose peer is this test's socket path.
  // getpeername fails on anything that is not a connected socket, and such descriptors are
  // skipped.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sun_family != AF_UNIX || sock() != peer.sun_path) {
      continue;
    }
    daemon_fds++;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // At least one descriptor must match, or the loop proves nothing.
  EXPECT_GE(daemon_fds, 1);
}

TEST_F(LocalClientTest, SandboxedDaemonIsReachedOverTcpWithTheToken) {
  Responder tcp;
  tcp.Respond(200, "OK", kStatusJSON);
  auto env = Sandboxed(tcp.port(), "tok-en-42");
  LocalClient c;
  c.Socket = sock();  // nothing listens there
  auto st = c.status(base::Background(), "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->Version, "1.4.0");
  auto reqs = tcp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Basic authentication: an empty user name and the token as password.
  EXPECT_TRUE(
      HasHeader(reqs[0], "Authorization: Basic " + base::Base64Encode(":tok-en-42") + "\r\n"))
      << reqs[0];

  // Socket only: the token is neither used nor sent.
  Responder unix_side(sock());
  unix_side.Respond(200, "OK", kStatusJSON);
  LocalClient only;
  only.Socket = sock();
  only.UseSocketOnly = true;
  ASSERT_TRUE(only.status(base::Background(), "").ok());
  ASSERT_EQ(unix_side.requests().size(), 1u);
  EXPECT_FALSE(HasHeader(unix_side.requests()[0], "Authorization:"));
  // The TCP responder still has its single request, so the socket-only client never fell back to
  // TCP.
  EXPECT_EQ(tcp.requests().size(), 1u);
}

// The sandboxed daemon's port and token are looked up once per request: the
// port dialled and the token sent come from the same answer. The look-up here
// (the lsof route) answers with a new token each time it runs.
TEST_F(LocalClientTest, OneLookupPerRequestForTheDialerAndTheHeader) {
  Responder tcp;
  tcp.Respond(200, "OK", kStatusJSON);
  tcp.Respond(200, "OK", kStatusJSON);
  std::string runs = (dir_ / "lsof-runs").string();
  // Each run appends a line to lsof-runs and then prints a p line and an n line. The n line names
  // a proof file whose token is tok followed by the number of runs so far: tok1 on the first run,
  // tok2 on the second.
  safesocket::testing::SetLsofCommand(
      {"sh", "-c",
       base::Sprintf("echo run >> %s; n=$(wc -l < %s); "
                     "printf 'p1\\nn/x/.larkmesh.ipn.macos/sameuserproof-%d-tok%%s\\n' $n",
                     runs, runs, tcp.port())});
  // Counts the lines in lsof-runs, that is, how many times the look-up command ran.
  auto lookups = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  LocalClient c;
  c.Socket = sock();  // nothing listens there
  for (int i = 1; i <= 2; i++) {
    auto st = c.status(base::Background(), "");
    ASSERT_TRUE(st.ok()) << st.error().Text();
    // i requests give exactly i runs, and the header of request i carries ":tok<i>". So the token
    // sent came from that request's own run.
    EXPECT_EQ(lookups(), i);
    auto reqs = tcp.requests();
    ASSERT_EQ(reqs.size(), size_t(i));
    EXPECT_TRUE(HasHeader(reqs.back(), "Authorization: Basic " +
                                           base::Base64Encode(base::Sprintf(":tok%d", i)) + "\r\n"))
        << reqs.back();
  }
}

TEST_F(LocalClientTest, ErrorShaping) {
  Responder r(sock());
  LocalClient c;
  c.Socket = sock();
  struct Case {
    int code;
    std::string reason, body, type;
    std::string want;
    bool denied;
  };
  // Reading the cases: a 403 becomes "Access denied: " plus the trimmed body or its JSON Error.
  // Other codes give the JSON Error alone when it is non-empty, and otherwise "<code> <reason>: "
  // plus the trimmed body.
  std::vector<Case> cases = {
      {403, "Forbidden", "", "text/plain", "Access denied: ", true},
      {403, "Forbidden", " \n not yours \n", "text/plain", "Access denied: not yours", true},
      {403, "Forbidden", R"({"Error":"nope"})", "application/json", "Access denied: nope", true},
      {500, "Internal Server Error", R"({"Error":"backend broke"})", "application/json",
       "backend broke", false},
      {500, "Internal Server Error", "  oops, it broke \n", "text/plain",
       "500 Internal Server Error: oops, it broke", false},
      {500, "Internal Server Error", R"({"Error":""})", "application/json",
       R"(500 Internal Server Error: {"Error":""})", false},
      {404, "Not Found", "", "text/plain", "404 Not Found: ", false},
  };
  for (const auto& k : cases) {
    r.Respond(k.code, k.reason, k.body, k.type);
    auto st = c.status(base::Background(), "");
    ASSERT_FALSE(st.ok()) << k.want;
    EXPECT_EQ(st.error().Text(), k.want);
    EXPECT_EQ(IsAccessDenied(st.error()), k.denied) << k.want;
    if (k.denied) {
      // substr(15) drops the 15-character "Access denied: " prefix, so the cause of "Access
      // denied: nope" reads "nope".
      EXPECT_EQ(st.error().Cause().Text(), k.want.substr(15));
    }
  }

  // A 200 answer whose peer key has 2 hex digits instead of 64 fails while decoding, and the
  // key-size message comes back as the error text.
  r.Respond(200, "OK", R"({"Peer":{"nodekey:12":{}}})");
  auto bad = c.status(base::Background(), "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "key hex has the wrong size, got 2 want 64");

  // send returns the body for the expected status only.
  r.Respond(201, "Created", "made");
  // With 201 expected, send returns the body as it came. With 200 expected, the same answer
  // becomes a "<code> <reason>: <body>" error.
  EXPECT_EQ(*c.send(base::Background(), "POST", "/localapi/v0/x", 201, "in"), "made");
  EXPECT_EQ(c.send(base::Background(), "POST", "/localapi/v0/x", 200, "in").error().Text(),
            "201 Created: made");
  auto reqs = r.requests();
  EXPECT_TRUE(reqs.back().starts_with("POST /localapi/v0/x HTTP/1.1\r\n")) << reqs.back();
  // The two-byte body "in" goes out with Content-Length 2 and without a Content-Type header.
  EXPECT_TRUE(HasHeader(reqs.back(), "Content-Length: 2\r\n")) << reqs.back();
  EXPECT_TRUE(reqs.back().ends_with("\r\n\r\nin")) << reqs.back();
  EXPECT_FALSE(HasHeader(reqs.back(), "Content-Type:")) << reqs.back();
}

TEST_F(LocalClientTest, DaemonNotRunning) {
  LocalClient c;
  c.Socket = sock();
  auto st = c.status(base::Background(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "Failed to connect to local Larkmesh daemon for /localapi/v0/status; not running? "
            "Error: dial unix " +
                sock() + ": connect: no such file or directory");
  // The error keeps its not-exist cause, so callers can test for it with base::Is.
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist));

  // The path is named without its query.
  auto q = c.status(base::Background(), "?peers=false");
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Text().starts_with(
      "Failed to connect to local Larkmesh daemon for /localapi/v0/status; not running?"))
      << q.error().Text();
}

TEST_F(LocalClientTest, OnlyTheDaemonsHostIsDialled) {
  Responder r(sock());
  LocalClient c;
  c.Socket = sock();
  // A foreign host, or the daemon's host on another port, is refused before any dial. The first
  // URL has no port, so its address is reported as example.com:80.
  for (std::string url : {"http://example.com/localapi/v0/status",
                          "http://local-larkmesh.sock:8080/localapi/v0/status"}) {
    Request req;
    req.URL = url;
    auto res = c.doLocalRequestNiceError(req);
    ASSERT_FALSE(res.ok()) << url;
    std::string addr =
        url.find("8080") != std::string::npos ? "local-larkmesh.sock:8080" : "example.com:80";
    EXPECT_EQ(res.error().Text(),
              "Get \"" + url + "\": unexpected URL address " + base::Quote(addr));
  }
  // The responder saw no request, so both refusals happened before dialling.
  EXPECT_TRUE(r.requests().empty());
  // The default dialer refuses the daemon's host on port 443 too.
  EXPECT_EQ(c.defaultDialer(base::Background(), "tcp", "local-larkmesh.sock:443").error().Text(),
            "unexpected URL address \"local-larkmesh.sock:443\"");
}

TEST_F(LocalClientTest, CustomDialerAndConnectionReuse) {
  Responder r(sock());
  r.Respond(200, "OK", kStatusJSON);
  LocalClient c;
  std::vector<std::string> dialled;
  // Records each dial and connects straight to the test socket.
  c.Dial = [&](const base::Context&, std::string_view network, std::string_view address) {
    dialled.push_back(std::string(network) + " " + std::string(address));
    return safesocket::Connect({sock(), 0, false});
  };
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c.status(base::Background(), "").ok());
  // Three status calls dial only once, to tcp local-larkmesh.sock:80, and one connection carries
  // all three requests.
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp local-larkmesh.sock:80"});
  EXPECT_EQ(r.connections(), 1);
  EXPECT_EQ(r.requests().size(), 3u);

  // A Dial that fails puts its error text after "Error: " in the not-running message.
  c.Dial = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<safesocket::ConnPtr>(base::Error("no route to daemon"));
  };
  LocalClient failing;
  failing.Dial = c.Dial;
  EXPECT_EQ(failing.status(base::Background(), "").error().Text(),
            "Failed to connect to local Larkmesh daemon for /localapi/v0/status; not running? "
            "Error: no route to daemon");
}

TEST_F(LocalClientTest, ContextEndsAHangingRequest) {
  Responder r(sock());
  // With Hold set, the request is recorded and never answered, so only the context can end the
  // call.
  r.Hold();
  LocalClient c;
  c.Socket = sock();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto st = c.status(ctx, "");
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(st.error().Text(),
            "Get \"http://local-larkmesh.sock/localapi/v0/status\": context deadline exceeded");
  // The 5 s bound shows that the 200 ms deadline ended the call, not the responder's teardown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(LocalClientTest, ConcurrentRequestsShareOneClient) {
  Responder r(sock());
  r.Respond(200, "OK", kStatusJSON);
  LocalClient c;
  c.Socket = sock();
  std::atomic<int> ok{0};
  {
    // Six threads make 15 requests each on the one client, 90 in all. Leaving this block joins
    // them before the counts are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 6; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < 15; i++) {
          auto st = c.status(base::Background(), "");
          if (st.ok() && st->BackendState == "Running") ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 90);
  EXPECT_EQ(r.requests().size(), 90u);
  // Idle connections are reused (up to four are kept between requests).
  EXPECT_LT(r.connections(), 45);
}

TEST_F(LocalClientTest, ProcessWideClientUsesTheSocketKnob) {
  Responder r(sock());
  r.Respond(200, "OK", kStatusJSON);
  // LM_DAEMON_SOCKET is set for this scope. The free Status function takes its socket from it.
  Env knob("LM_DAEMON_SOCKET", sock());
  auto st = Status(base::Background());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->CurrentVeradoz->Name, "ex");
}

}  // namespace
}  // namespace lm::client::larkmesh
