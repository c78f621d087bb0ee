/*
 * Tests a dispatcher and client that exchange newline-separated JSON requests and answers over two
 * pipes, first within one process and then with a child process started by StartConsumer. Loop
 * connects a Dispatcher serving one pipe to a Client on the other, and tears them down in an order
 * that lets Serve return before the client goes. Services register handlers by name, either as
 * raw-string methods or as typed ones. The tests cover long polls, the bounded pool of call
 * threads, the wire format, end of stream, the stream splitter, and how a child is started,
 * interrupted and killed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "childrpc/childrpc.h"
#include "testutil/pipe.h"
#include "testutil/threads.h"

namespace lm::childrpc {
namespace {

using namespace std::chrono_literals;

// A dispatcher and a client joined by two pipes, in one process.
struct Loop {
  // to_server carries requests to the dispatcher and to_client carries answers back; index 0 of
  // each is the read end.
  int to_server[2], to_client[2];
  Dispatcher d;
  std::thread serving;
  // Held by pointer so the destructor can destroy it at a chosen point, after Serve has returned.
  std::unique_ptr<Client> client;

  explicit Loop(Service svc) {
    EXPECT_EQ(::pipe(to_server), 0);
    EXPECT_EQ(::pipe(to_client), 0);
    // Registration finishes before the serving thread starts; a falsy Error means it succeeded.
    EXPECT_FALSE(d.RegisterName("svc", std::move(svc)));
    serving = std::thread([this] { d.Serve(to_server[0], to_client[1]); });
    client = std::make_unique<Client>(to_client[0], to_server[1], false);
  }
  // Closing the request write end gives Serve end of input; only after joining it is the answer
  // write end closed and the client reset, and the read ends are closed last.
  ~Loop() {
    ::close(to_server[1]);  // ends Serve
    serving.join();
    ::close(to_client[1]);
    client.reset();
    ::close(to_server[0]);
    ::close(to_client[0]);
  }
};

TEST(Rpc, LongPollIsAnsweredAfterALaterCall) {
  std::promise<void> release;
  // A shared_future can be copied into the Wait handler while the promise stays with Release.
  std::shared_future<void> released = release.get_future().share();
  Service svc;
  svc.Method("Wait", [released](std::string_view) -> base::Result<std::string> {
    // Wait holds its call thread until Release runs, so the dispatcher must serve Release on
    // another thread while Wait is still pending.
    released.wait();
    return std::string(R"("waited")");
  });
  svc.Method("Release", [&release](std::string_view) -> base::Result<std::string> {
    release.set_value();
    return std::string("{}");
  });
  svc.Method("Echo",
             [](std::string_view arg) -> base::Result<std::string> { return std::string(arg); });
  svc.Method("Fail",
             [](std::string_view) -> base::Result<std::string> { return base::Error("boom"); });
  Loop loop(std::move(svc));

  auto waiting =
      std::async(std::launch::async, [&] { return loop.client->CallRaw("svc.Wait", "{}"); });
  // The pause lets the Wait request reach the dispatcher first, so it really is pending when
  // Release arrives.
  std::this_thread::sleep_for(50ms);
  auto rel = loop.client->CallRaw("svc.Release", "{}");
  ASSERT_TRUE(rel.ok()) << rel.error().Text();
  EXPECT_EQ(*rel, "{}");
  auto w = waiting.get();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "\"waited\"");

  auto e = loop.client->CallRaw("svc.Echo", R"({"a":[1,2],"b":"x"})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, R"({"a":[1,2],"b":"x"})");

  auto f = loop.client->CallRaw("svc.Fail", "{}");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "boom");

  // Unknown methods and services are answered with errors; the stream stays usable.
  EXPECT_EQ(loop.client->CallRaw("svc.Nope", "{}").error().Text(),
            "rpc: can't find method svc.Nope");
  EXPECT_EQ(loop.client->CallRaw("other.Echo", "{}").error().Text(),
            "rpc: can't find service other.Echo");
  EXPECT_TRUE(loop.client->CallRaw("svc.Echo", "true").ok());
}

// Calls that block hold a thread each, up to kMaxCallThreads; a call beyond
// waits for one to free up. Serve joins its threads before it returns.
TEST(Rpc, CallsRunOnABoundedPoolThatServeJoins) {
  // Counted before the Loop exists, so the final comparison catches any call thread still alive
  // after Serve returns.
  int before = lm::testutil::ThreadCount();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0}, most{0}, entered{0};
  Service svc;
  svc.Method("Block", [&](std::string_view) -> base::Result<std::string> {
    int n = ++inside;
    // A lock-free maximum: compare_exchange_weak reloads m when it fails, and the loop ends once
    // most is at least n.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    entered++;
    released.wait();
    inside--;
    return std::string("{}");
  });
  // Four more calls than the pool holds, so some of them must queue.
  constexpr int kCalls = kMaxCallThreads + 4;
  {
    Loop loop(std::move(svc));
    std::vector<std::future<base::Result<std::string>>> calls;
    for (int i = 0; i < kCalls; i++) {
      calls.push_back(std::async(std::launch::async,
                                 [&] { return loop.client->CallRaw("svc.Block", "{}"); }));
    }
    while (entered.load() < kMaxCallThreads) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // room for a call beyond the pool to start
    // With every pool thread blocked, the extra calls must still be waiting, so exactly
    // kMaxCallThreads are inside.
    EXPECT_EQ(inside.load(), kMaxCallThreads);
    release.set_value();
    for (auto& c : calls) EXPECT_TRUE(c.get().ok());
    EXPECT_EQ(entered.load(), kCalls);
    // Even after release let the queued calls in, no more than kMaxCallThreads ever ran at once.
    EXPECT_EQ(most.load(), kMaxCallThreads);
  }
  EXPECT_EQ(lm::testutil::ThreadCount(), before) << "a call thread outlived Serve";
}

// JsonFields maps members to JSON keys for base's encoder, which the typed methods below use for
// arguments and results.
struct Point {
  int X = 0;
  std::string Label;
  static constexpr auto JsonFields() {
    return std::tuple{base::JsonMember("X", &Point::X), base::JsonMember("Label", &Point::Label)};
  }
};

TEST(Rpc, TypedMethodsAndCalls) {
  Service svc;
  // Typed decodes the argument into a Point and encodes out as the result; a non-empty Error
  // returned instead reaches the caller as its text.
  svc.Typed<Point, Point>("Double", [](const Point& p, Point& out) -> base::Error {
    if (p.X < 0) return base::Errorf("negative %d", p.X);
    out = Point{p.X * 2, p.Label + p.Label};
    return {};
  });
  svc.Typed<bool, Empty>("Flag", [](const bool& b, Empty&) -> base::Error {
    return b ? base::Error() : base::Error("false");
  });
  Loop loop(std::move(svc));
  Point got;
  ASSERT_FALSE(loop.client->Call("svc.Double", Point{21, "ab"}, got));
  EXPECT_EQ(got.X, 42);
  EXPECT_EQ(got.Label, "abab");
  EXPECT_EQ(loop.client->Call("svc.Double", Point{-1, ""}, got).Text(), "negative -1");
  Empty e;
  EXPECT_FALSE(loop.client->Call("svc.Flag", true, e));
  // An Empty result goes over the wire as an empty JSON object.
  EXPECT_EQ(loop.client->CallRaw("svc.Flag", "true").value(), "{}");
  // An argument of the wrong type is a decoding error reported to the caller.
  EXPECT_FALSE(loop.client->CallRaw("svc.Flag", "\"x\"").ok());
}

TEST(Rpc, RawWireFormat) {
  Service svc;
  svc.Method("Echo",
             [](std::string_view arg) -> base::Result<std::string> { return std::string(arg); });
  int to_server[2], to_client[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(to_client), 0);
  Dispatcher d;
  ASSERT_FALSE(d.RegisterName("svc", std::move(svc)));
  // A Service with no methods is refused with this error.
  EXPECT_EQ(d.RegisterName("svc", Service()).Text(),
            "rpc.Register: type svc has no exported methods of suitable type");
  std::thread serving([&] { d.Serve(to_server[0], to_client[1]); });
  // The first request has a brace inside a string that must not end the value; the second has
  // leading spaces and no params.
  std::string reqs =
      "{\"method\":\"svc.Echo\",\"params\":[{\"k\":\"}\"}],\"id\":7}\n"
      "  {\"method\":\"svc.Echo\",\"id\":8}\n";
  // Both requests are written before the write end closes, so Serve handles both and then returns.
  ASSERT_EQ(::write(to_server[1], reqs.data(), reqs.size()), ssize_t(reqs.size()));
  ::close(to_server[1]);
  serving.join();
  ::close(to_client[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(to_client[0], buf, sizeof buf)) > 0) got.append(buf, n);
  // Calls run on threads of their own, so the two lines may come in either order.
  EXPECT_NE(got.find("{\"id\":7,\"result\":{\"k\":\"}\"},\"error\":null}\n"), std::string::npos)
      << got;
  // A request without params is answered with a null result and an error; it is not dropped.
  EXPECT_NE(
      got.find("{\"id\":8,\"result\":null,\"error\":\"jsonrpc: request body missing params\"}\n"),
      std::string::npos)
      << got;
  ::close(to_server[0]);
  ::close(to_client[0]);
}

TEST(Rpc, EndOfStreamFailsWaitingCalls) {
  int to_server[2], to_client[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(to_client), 0);
  // No dispatcher runs here; the test plays the server by reading to_server[0] itself.
  Client c(to_client[0], to_server[1], false);
  auto waiting = std::async(std::launch::async, [&] { return c.CallRaw("svc.Wait", "{}"); });
  // The request on the wire: the call is registered and waits for its answer.
  std::string request;
  EXPECT_TRUE(testutil::ReadUntil(to_server[0], request, "\n"));  // (no return: the call must end)
  // Params are wrapped in a one-element array, and ids start at 0.
  EXPECT_EQ(request, "{\"method\":\"svc.Wait\",\"params\":[{}],\"id\":0}\n");
  ::close(to_client[1]);  // the server's side goes away
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  // The pending call fails with the read error once the answer pipe reaches end of input.
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
  // After that, new calls fail at once, and a second Close reports the same shut-down state.
  EXPECT_EQ(c.CallRaw("svc.Echo", "{}").error().Text(), "connection is shut down");
  c.Close();
  EXPECT_EQ(c.Close().Text(), "connection is shut down");
  ::close(to_server[0]);
  ::close(to_server[1]);
  ::close(to_client[0]);
}

TEST(JsonStreamSplitter, SplitsOnValueBoundaries) {
  JsonStreamSplitter s;
  // The escaped quote and the quoted brace must not end the first value, and the second value is
  // still open.
  s.Feed("{\"a\":\"x}\\\"y\"} \n [1,{\"b\":[");
  auto v = s.Next();
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, "{\"a\":\"x}\\\"y\"}");
  v = s.Next();
  ASSERT_TRUE(v.ok());
  // An unfinished value gives ok with no value, which means more input is needed.
  EXPECT_FALSE(v->has_value());
  s.Feed("]}]x");
  v = s.Next();
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, "[1,{\"b\":[]}]");
  // The stray x after the finished array starts no value, so Next reports an error.
  EXPECT_FALSE(s.Next().ok());
}

// Owns a pipe for the child's standard error; -1 marks an end already closed, so TearDown skips
// it.
class ChildTest : public ::testing::Test {
 protected:
  // Reads what the child writes to its standard error.
  void SetUp() override { ASSERT_EQ(::pipe2(err_, O_CLOEXEC), 0); }
  void TearDown() override {
    if (err_[0] >= 0) ::close(err_[0]);
    if (err_[1] >= 0) ::close(err_[1]);
  }
  // Everything the child wrote, once every writer has closed the pipe.
  std::string ReadErr() {
    ::close(err_[1]);
    // The parent's write end is closed first, or read would never see end of file while the
    // fixture still held it.
    err_[1] = -1;
    char buf[256];
    ssize_t n;
    while ((n = ::read(err_[0], buf, sizeof buf)) > 0) seen_.append(buf, n);
    return seen_;
  }
  // Reads into seen_ until text appears, so a later ReadErr returns all the output, including what
  // was read here.
  bool WaitForErr(std::string_view text) { return testutil::ReadUntil(err_[0], seen_, text); }
  int err_[2] = {-1, -1};
  std::string seen_;
};

TEST_F(ChildTest, ChildCallsTheParentsService) {
  auto srv = StartConsumer(err_[1], RPC_CHILD_PATH, {"call"});
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  Service svc;
  svc.Method("Echo",
             [](std::string_view arg) -> base::Result<std::string> { return std::string(arg); });
  svc.Method("Fail", [](std::string_view) -> base::Result<std::string> {
    return base::Error("no such luck");
  });
  ASSERT_FALSE((*srv)->RegisterName("svc", std::move(svc)));
  EXPECT_GT((*srv)->Getpid(), 0);
  (*srv)->ServeCodec();  // returns when the child has finished
  (*srv)->Close();
  // The child calls the parent's svc methods and writes what each returned to its standard error.
  EXPECT_EQ(ReadErr(), "echo={\"x\":1}\nfail=no such luck\n");
}

TEST_F(ChildTest, ChildThatExitsByItselfClosesQuickly) {
  auto srv = StartConsumer(err_[1], RPC_CHILD_PATH, {"exit"});
  ASSERT_TRUE(srv.ok());
  (*srv)->ServeCodec();
  // Timing starts after ServeCodec, so only Close is measured.
  auto t0 = std::chrono::steady_clock::now();
  // ServeCodec closed the stream already; the child has ended before the interrupt.
  EXPECT_EQ((*srv)->Close().Text(), "os: process already finished");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(ChildTest, ChildIgnoringTheInterruptIsKilledAfterTheTimeout) {
  auto srv = StartConsumer(err_[1], RPC_CHILD_PATH, {"ignore-int"});
  ASSERT_TRUE(srv.ok());
  // Waiting for this line ensures the child's interrupt handler is installed before Close sends
  // the interrupt.
  ASSERT_TRUE(WaitForErr("ignoring interrupts\n"));  // its handler is in place
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = (*srv)->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err, errProcStopTimeout);
  // Taking at least 900ms shows that Close waited for the child before killing it.
  EXPECT_GE(took, 900ms);
  (*srv)->Wait();
}

TEST_F(ChildTest, StandardErrorGoesToTheOutputNotTheStream) {
  auto srv = StartConsumer(err_[1], RPC_CHILD_PATH, {"stderr"});
  ASSERT_TRUE(srv.ok());
  // Waiting for the first line ensures the child has written before it is interrupted.
  ASSERT_TRUE(WaitForErr("\n"));
  (*srv)->Close();  // interrupts the child
  (*srv)->Wait();
  EXPECT_EQ(ReadErr(), "child says hello on stderr\n");
}

TEST_F(ChildTest, ChildGetsOnlyItsThreeStandardDescriptors) {
  // A descriptor some library opened without close-on-exec (an accepted
  // connection, say) must not reach the child.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // dup2 makes a copy without close-on-exec at a fixed number the shell script can look for.
  ASSERT_EQ(::dup2(p[0], 50), 50);  // fd 50 is not close-on-exec
  // The shell looks for 50 among its own open descriptors in /proc and reports the result on
  // standard error.
  auto srv = StartConsumer(err_[1], "/bin/sh",
                           {"-c", "[ -e /proc/$$/fd/50 ] && echo inherited >&2 || echo closed >&2"});
  ::close(50);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  (*srv)->Wait();
  EXPECT_EQ(ReadErr(), "closed\n");
}

TEST_F(ChildTest, StartFailureLeavesNothingBehind) {
  // A missing executable makes the start itself fail, so there is no server or process to close or
  // wait for.
  auto srv = StartConsumer(err_[1], "/nonexistent/child", {"/gui"});
  ASSERT_FALSE(srv.ok());
  EXPECT_EQ(srv.error().Text(), "fork/exec /nonexistent/child: no such file or directory");
}

}  // namespace
}  // namespace lm::childrpc
