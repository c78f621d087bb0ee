// larkmesh-devd as a program: started as a child process the way scripts and
// end-to-end tests start it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "childrpc/childrpc.h"
#include "cmd/larkmesh-devd/devd_test_util.h"

namespace lm::cmd::larkmesh_devd {
namespace {

using namespace testutil;

// The child's standard output, read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    // O_CLOEXEC keeps both descriptors out of any other process spawned meanwhile; if the pipe
    // cannot be made, proc_ and out_ stay null, so Line() returns "".
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The parent then closes its copy of the write end, so fgets reports end of file once the
    // child closes its output or exits.
    auto p = childrpc::Process::Spawn(DEVD_PATH, args, -1, out[1], err);
    ::close(out[1]);
    ::close(err);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Text();
      ::close(out[0]);
      return;
    }
    proc_ = *p;
    // fdopen gives out[0] to out_, and the destructor's fclose closes it.
    out_ = ::fdopen(out[0], "r");
  }
  // Kill then Wait so no child outlives its test; results are ignored because a child already
  // waited for may be gone.
  ~Child() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    if (out_) std::fclose(out_);
  }
  // The next line of output, without its newline; "" at the end.
  std::string Line() {
    char buf[1024];
    // A line longer than 1023 characters comes back in several pieces.
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Lines up to "ready" (not included).
  std::vector<std::string> UntilReady() {
    std::vector<std::string> lines;
    // An empty line also ends the loop, so a blank output line looks like the end of output.
    for (std::string l = Line(); !l.empty() && l != "ready"; l = Line()) lines.push_back(l);
    return lines;
  }
  std::string Rest() {
    std::string all;
    // Each collected line gets its newline back; stops at end of output or at the first empty
    // line.
    for (std::string l = Line(); !l.empty(); l = Line()) all += l + "\n";
    return all;
  }
  childrpc::Process& proc() { return *proc_; }

 private:
  std::shared_ptr<childrpc::Process> proc_;
  FILE* out_ = nullptr;
};

TEST(DevdProcess, ServesUntilSIGTERMAndCleansUp) {
  TempDir dir, proof;
  std::string sock = dir / "d.sock";
  Child c(
      {"--socket", sock, "--scenario", "home", "--tcp", "0", "--proof-dir", proof.path().string()});
  auto lines = c.UntilReady();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "socket: " + sock);
  ASSERT_TRUE(lines[1].starts_with("tcp port: "));
  // "tcp port: " is 10 characters, so "tcp port: 41234" gives 41234.
  int port = std::stoi(lines[1].substr(10));
  EXPECT_TRUE(lines[2].starts_with("log-in page: http://127.0.0.1:"));
  EXPECT_TRUE(fs::exists(sock));
  int proofs = 0;
  // Exactly one proof file must exist, and its name embeds the chosen port.
  for (const auto& e : fs::directory_iterator(proof.path())) {
    EXPECT_TRUE(
        e.path().filename().string().starts_with("sameuserproof-" + std::to_string(port) + "-"));
    proofs++;
  }
  EXPECT_EQ(proofs, 1);

  auto fe = FrontEnd::Dial(sock);
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  ASSERT_TRUE(fe->NextState(ipn::State::kRunning));

  // Signal returns an error on failure, so false means the signal was sent.
  ASSERT_FALSE(c.proc().Signal(SIGTERM));
  base::Error exit;
  ASSERT_TRUE(c.proc().WaitFor(std::chrono::seconds(20), &exit));
  EXPECT_FALSE(exit) << exit.Text();
  EXPECT_FALSE(fs::exists(sock)) << "the socket file is removed";
  EXPECT_TRUE(fs::is_empty(proof.path())) << "the proof file is removed";
  // devd closed the front end's connection when it stopped.
  EXPECT_TRUE(base::Is(fe->Ended(), base::ErrEOF));
}

TEST(DevdProcess, VersionKnobChangesItsProtocolVersion) {
  TempDir dir;
  std::string sock = dir / "d.sock";
  std::unique_ptr<Child> c;
  {
    // Env is scoped to this block: the child inherits the variable at spawn, and the test's own
    // environment is restored afterwards.
    Env skew("LM_DEBUG_FAKE_IPC_VERSION", "9.9.9-other");
    c = std::make_unique<Child>(std::vector<std::string>{"--socket", sock});
  }
  c->UntilReady();
  auto fe = FrontEnd::Dial(sock);
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  auto n = fe->Next([](const ipn::Notify& n) { return n.ErrMessage.has_value(); }, "an error");
  ASSERT_TRUE(n);
  // The front end reports its real protocol version against the faked one the child claims.
  EXPECT_EQ(*n->ErrMessage, base::Sprintf("GotNotify: Version mismatch! frontend=%#v backend=%#v",
                                          ipn::ipcVersion(), "9.9.9-other"));
  // SIGINT must also lead to a clean exit, like SIGTERM.
  ASSERT_FALSE(c->proc().Signal(SIGINT));
  base::Error exit;
  ASSERT_TRUE(c->proc().WaitFor(std::chrono::seconds(20), &exit));
  EXPECT_FALSE(exit);
}

TEST(DevdProcess, HelpAndBadFlags) {
  {
    Child c({"--help"});
    std::string out = c.Rest();
    EXPECT_TRUE(out.starts_with("Usage: larkmesh-devd [flags]")) << out;
    base::Error exit;
    ASSERT_TRUE(c.proc().WaitFor(std::chrono::seconds(20), &exit));
    EXPECT_FALSE(exit);
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--tcp", "x"}}) {
    Child c(args);
    base::Error exit;
    ASSERT_TRUE(c.proc().WaitFor(std::chrono::seconds(20), &exit));
    // Unknown flags and unparsable values exit with status 2.
    EXPECT_EQ(exit.Text(), "exit status 2") << args[0];
  }
  TempDir dir;
  Child c({"--socket", dir / "x.sock", "--scenario", dir / "missing.json"});
  base::Error exit;
  ASSERT_TRUE(c.proc().WaitFor(std::chrono::seconds(20), &exit));
  // A scenario file that does not exist gives status 1, unlike flag errors.
  EXPECT_EQ(exit.Text(), "exit status 1");
}

}  // namespace
}  // namespace lm::cmd::larkmesh_devd
