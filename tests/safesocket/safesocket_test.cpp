/*
 * Checks how a front end finds and reaches its local daemon: parsing proof-file names and lsof
 * output, the proof-file lookup in the directory named by LM_MACOS_CLI_SHARED_DIR, lsof and then
 * the system directory when that variable is unset, and Connect with its Unix socket, its TCP
 * route with a token reply and its retries while the process is young. SafesocketTest points the
 * process-wide hooks at a temporary system directory and a failing lsof, then resets them;
 * FakeSandboxed plays the daemon's TCP side.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "safesocket/safesocket.h"
#include "testutil/scoped.h"

namespace lm::safesocket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using lm::testutil::Env;
using lm::testutil::TempDir;

// The process is "old": no still-starting retries unless a test asks for them.
class SafesocketTest : public ::testing::Test {
 protected:
  // A start an hour ago makes the process old, so Connect tries once; the lsof command "false"
  // exits with status 1, so that step fails at once.
  void SetUp() override {
    testing::SetProcessStart(std::chrono::steady_clock::now() - 1h);
    testing::SetSystemDir((dir_.path() / "system").string());
    testing::SetLsofCommand({"false"});
  }
  // The hooks are process-wide, so each is reset here or it would carry into the next test.
  void TearDown() override {
    testing::SetProcessStart(std::chrono::steady_clock::now() - 1h);
    testing::SetStillStartingTest(nullptr);
    testing::SetSystemDir("");
    testing::SetLsofCommand({});
  }
  TempDir dir_;
};

// A loopback TCP listener that plays the sandboxed daemon's admission step.
class FakeSandboxed {
 public:
  explicit FakeSandboxed(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 4);
    // Serves one connection: reads through the first newline (the token line), records it, sends
    // the reply and, after "#IPN\n", four payload bytes, then half-closes and drains until the
    // client closes.
    thread_ = std::thread([this, reply] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[128];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        received_ = got;
      }
      ::write(c, reply.data(), reply.size());
      if (reply == "#IPN\n") ::write(c, "ping", 4);
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, which then gets a
  // negative result and exits, so join does not hang when no client came.
  ~FakeSandboxed() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

// The token is everything after the second dash, dashes and emptiness included; 4294967297 is 2^32
// + 1 and would read as 1 if cut to 32 bits.
TEST(ParseSameUserProofName, Table) {
  struct Case {
    const char* name;
    bool found;
    int port;
    const char* token;
  };
  const Case cases[] = {
      {"sameuserproof-48913-abcdef", true, 48913, "abcdef"},
      {"sameuserproof-1234-tok-with-dashes", true, 1234, "tok-with-dashes"},
      {"sameuserproof-1234", false, 0, ""},     // no token piece
      {"sameuserproof-x12-tok", false, 0, ""},  // port is not a number
      {"sameuserproof-", false, 0, ""},         // too short
      {"otherproof-1234-tok", false, 0, ""},
      {"sameuserproof-12-", true, 12, ""},
      {"sameuserproof-4294967297-tok", false, 0, ""},  // too large: not taken as port 1
  };
  for (const auto& c : cases) {
    auto r = ParseSameUserProofName(c.name);
    EXPECT_EQ(r.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(r.pt.port, c.port) << c.name;
      EXPECT_EQ(r.pt.token, c.token) << c.name;
    }
  }
}

// lsof tags lines with p (process), f (descriptor) and n (name); only n lines naming a proof file
// count, split at the first dash into port and token.
TEST(ParseLsofOutput, Table) {
  const std::string fixture =
      "p123\nf4\nn/Users/u/Library/Containers/x/Data/"
      ".larkmesh.ipn.macos/sameuserproof-48913-tok-en\n";
  auto r = ParseLsofOutput(fixture);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.pt.port, 48913);
  EXPECT_EQ(r.pt.token, "tok-en");

  // A line whose remainder has no dash is skipped; a later one matches.
  r = ParseLsofOutput(
      "n/a/.larkmesh.ipn.macos/sameuserproof-99\nn/b/.larkmesh.ipn.macos/sameuserproof-7-t\n");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.pt.port, 7);

  // A port that is not a number is an error, while output with no proof file at all is not found,
  // with no error.
  r = ParseLsofOutput("n/a/.larkmesh.ipn.macos/sameuserproof-abc-tok\n");
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.err.Text(), "invalid port \"abc\" found in lsof");

  r = ParseLsofOutput("p1\nfcwd\nn/\n");
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.err);
}

// A name matches when it begins with the expected prefix in any case; a shorter prefix, or the
// word later in the name, does not.
TEST(AnyLarkmeshProcess, MatchesTheFirstLettersWithoutCase) {
  EXPECT_TRUE(AnyLarkmeshProcess({"bash", "LarkMesh-gui"}));
  EXPECT_TRUE(AnyLarkmeshProcess({"larkmeshd"}));
  EXPECT_FALSE(AnyLarkmeshProcess({"larkmes", "lark", "mesh-larkmesh"}));
  EXPECT_FALSE(AnyLarkmeshProcess({}));
}

// An empty directory is an error naming the variable and path; then an empty file suffices, since
// port and token come from its name, and %v hides the token.
TEST_F(SafesocketTest, SharedDirectoryLookup) {
  fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  Env env("LM_MACOS_CLI_SHARED_DIR", shared.string());
  auto r = LocalTCPPortAndToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "failed to find sandboxed sameuserproof-* file in "
            "LM_MACOS_CLI_SHARED_DIR \"" +
                shared.string() + "\"");
  std::ofstream(shared / "sameuserproof-4242-se-cret");
  r = LocalTCPPortAndToken();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->port, 4242);
  EXPECT_EQ(r->token, "se-cret");
  EXPECT_EQ(base::Sprintf("%v", *r), "port 4242, token <redacted>");
}

// With several proof files the first name in sorted order wins, whatever
// order the directory lists them in (a hash order on ext4, newest first on
// tmpfs: the smallest name is made first, so neither lists it first).
TEST_F(SafesocketTest, SharedDirectoryTakesTheFirstNameInSortedOrder) {
  fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  Env env("LM_MACOS_CLI_SHARED_DIR", shared.string());
  // This name sorts before every 2000 to 2039 name; the non-proof file sorts earlier still but is
  // skipped. Three attempts keep a lucky listing order from passing.
  std::ofstream(shared / "sameuserproof-1999-first");
  std::ofstream(shared / "a-file-before-them");
  for (int port = 2000; port < 2040; port++) {
    std::ofstream(shared / base::Sprintf("sameuserproof-%d-tok%d", port, port));
  }
  for (int attempt = 0; attempt < 3; attempt++) {
    auto r = LocalTCPPortAndToken();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->port, 1999);
    EXPECT_EQ(r->token, "first");
  }
}

// Without the shared-directory variable, lsof runs first and the system directory is read after;
// the ipnport symlink's target is the port and the matching file's trimmed content the token.
TEST_F(SafesocketTest, SystemLocationAfterLsof) {
  fs::path sys = dir_.path() / "system";
  fs::create_directories(sys);
  // lsof fails and there is no system location either.
  auto r = LocalTCPPortAndToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("failed to run 'false' looking for ROVOrudovava: ", 0), 0u)
      << r.error().Text();

  fs::create_symlink("5151", sys / "ipnport");
  std::ofstream(sys / "sameuserproof-5151") << "  \n";
  r = LocalTCPPortAndToken();
  ASSERT_FALSE(r.ok());  // an empty token does not count; lsof's failure is what is reported
  EXPECT_EQ(r.error().Text(), "failed to run 'false' looking for ROVOrudovava: exit status 1");

  std::ofstream(sys / "sameuserproof-5151") << " tok123\n";
  r = LocalTCPPortAndToken();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->port, 5151);
  EXPECT_EQ(r->token, "tok123");

  // lsof runs, finds nothing: the system location still answers.
  testing::SetLsofCommand({"echo", "p1"});
  r = LocalTCPPortAndToken();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->port, 5151);
  fs::remove(sys / "ipnport");
  r = LocalTCPPortAndToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no token found");
}

// Connect takes the socket path, a TCP port and whether to fall back to the sandboxed route; once
// the peer closes, a one-byte ReadFull reports ErrEOF.
TEST_F(SafesocketTest, UnixSocket) {
  fs::path path = dir_.path() / "d.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(l, 1);
  auto c = Connect({path.string(), kDefaultTCPPort, true});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_TRUE((*c)->Write("hello").ok());
  char buf[5];
  ASSERT_EQ(::read(s, buf, 5), 5);
  ::close(s);
  uint8_t one;
  EXPECT_TRUE(base::Is((*c)->ReadFull({&one, 1}), base::ErrEOF));
  ::close(l);

  // Without fallback the socket error comes back unchanged.
  fs::path missing = dir_.path() / "missing.sock";
  c = Connect({missing.string(), kDefaultTCPPort, false});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(),
            "dial unix " + missing.string() + ": connect: no such file or directory");
  EXPECT_TRUE(base::Is(c.error(), base::ErrNotExist));
}

// With the socket missing and fallback on, Connect sends the shared directory's token and a
// newline to its port and needs "#IPN\n" back; bytes after that reply reach the caller. ReadFull's
// error is false on success.
TEST_F(SafesocketTest, SandboxedFallback) {
  FakeSandboxed daemon("#IPN\n");
  fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  std::ofstream(shared / base::Sprintf("sameuserproof-%d-tok-1", daemon.port()));
  Env env("LM_MACOS_CLI_SHARED_DIR", shared.string());
  auto c = Connect({(dir_.path() / "absent.sock").string(), kDefaultTCPPort, true});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  uint8_t buf[4];
  ASSERT_FALSE((*c)->ReadFull(buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");  // the stream now carries the caller's protocol
  (*c)->Close();
  // Dropping the connection ends the fake's drain loop; the token line was recorded before the
  // reply went out, so received() already holds it.
  c->reset();
  EXPECT_EQ(daemon.received(), "tok-1\n");
}

TEST_F(SafesocketTest, SandboxedBadReplyAndBothRoutesFailing) {
  FakeSandboxed daemon("NOPE\n");
  fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  std::ofstream(shared / base::Sprintf("sameuserproof-%d-t", daemon.port()));
  Env env("LM_MACOS_CLI_SHARED_DIR", shared.string());
  std::string path = (dir_.path() / "absent.sock").string();
  auto c = Connect({path, kDefaultTCPPort, true});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(),
            "safesocket: failed to connect to " + path + ": dial unix " + path +
                ": connect: no such file or directory; failed to connect to "
                "Larkmesh ROVOrudovava: invalid response reading from ROVOrudovava post-auth");
}

TEST_F(SafesocketTest, SandboxedRouteAloneWhenPathAndPortAreEmpty) {
  fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  Env env("LM_MACOS_CLI_SHARED_DIR", shared.string());
  // An empty path and port 0 leave only the sandboxed route, whose lookup error heads the message.
  auto c = Connect({"", 0, true});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(
      c.error().Text().rfind("failed to find local Larkmesh daemon: failed to find sandboxed", 0),
      0u)
      << c.error().Text();
}

// An old process fails in one quick attempt; one that just started keeps retrying until the socket
// appears at 600 ms; when the still-starting check says no, retries stop after about 2 s.
TEST_F(SafesocketTest, RetriesWhileStarting) {
  std::string path = (dir_.path() / "late.sock").string();
  // Old process: one attempt, at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connect({path, kDefaultTCPPort, false}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);

  // A daemon that comes up 600 ms into the front end's start is found.
  testing::SetProcessStart(std::chrono::steady_clock::now());
  std::thread late([&] {
    std::this_thread::sleep_for(600ms);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(l, 1);
    int s = ::accept(l, nullptr, nullptr);
    ::close(s);
    ::close(l);
  });
  auto c = Connect({path, kDefaultTCPPort, false});
  late.join();
  EXPECT_TRUE(c.ok()) << c.error().Text();

  // Still starting with no product process: gives up after about 2 s.
  fs::remove(path);
  testing::SetStillStartingTest([] { return false; });
  testing::SetProcessStart(std::chrono::steady_clock::now());
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connect({path, kDefaultTCPPort, false}).ok());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

// A caller's context ends the retries of a process that is still starting.
TEST_F(SafesocketTest, ContextEndsTheRetriesWhileStarting) {
  const std::string path = (dir_.path() / "no-daemon.sock").string();
  // The still-starting check always says yes, so only the context ends the retries: a cancel
  // before the call gives ErrCanceled, a 300 ms timeout ErrDeadlineExceeded.
  testing::SetStillStartingTest([] { return true; });
  testing::SetProcessStart(std::chrono::steady_clock::now());
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    auto [ctx, cancel] = byDeadline ? base::WithTimeout(base::Background(), 300ms)
                                    : base::WithCancel(base::Background());
    if (!byDeadline) cancel();
    auto c = Connect(ctx, {path, kDefaultTCPPort, false});
    cancel();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), byDeadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << c.error().Text();
  }
}

// The peer never writes, so the reader blocks in ReadFull; the 50 ms sleep lets it block before
// Close, which must wake it with ErrClosed and fail later writes alike.
TEST(Conn, CloseWakesABlockedReader) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto c = std::make_shared<Conn>(sv[0]);
  base::Error got;
  std::thread reader([&] {
    uint8_t b[4];
    got = c->ReadFull(b);
  });
  std::this_thread::sleep_for(50ms);
  c->Close();
  reader.join();
  EXPECT_TRUE(base::Is(got, base::ErrClosed)) << got.Text();
  EXPECT_TRUE(base::Is(c->Write("x").error(), base::ErrClosed));
  ::close(sv[1]);
}

}  // namespace
}  // namespace lm::safesocket
