// The window process ("larkmesh-gui /gui") with a test host service on the
// other end of its pipes, test pages (LARKMESH_DEBUG_GUI_URL) that report
// through appLog, and larkmesh-devd (or a daemon stand-in) for status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/base.h"
#include "childrpc/childrpc.h"
#include "client/larkmesh/larkmesh.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/instance_channel.h"
#include "cmd/larkmesh-gui/winapp.h"
#include "desktop_session/test_environment.h"
#include "ipn/ipn.h"
#include "testutil/result.h"

extern char** environ;

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using desktop_session::DesktopSession;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 60s;  // the window process runs under the sanitizers

DesktopSession* session = nullptr;
[[maybe_unused]] auto* const env =
    desktop_session::AddDesktopEnvironment(&session, {.windowManager = true});

// The "appsvc" of a test: records the calls, hands out the notifications and
// control events the test queues, and answers WatchNotifications with an
// error when told to.
class TestHost {
 public:
  TestHost() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TestHost() { Stop(); }

  // Starts "larkmesh-gui /gui" with the page (one socket as its standard
  // input and output, standard error into a file) and serves it.
  base::Error Start(const std::string& dir, const std::string& page,
                    const std::vector<std::string>& env = {}) {
    errPath_ = dir + "/gui.err";
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      return base::Error::FromErrno(errno, "socketpair");
    }
    // The test's own entries replace the inherited ones of the same name
    // (shells the child starts would otherwise take the last of two).
    std::vector<std::string> envs = env;
    envs.push_back("LARKMESH_DEBUG_GUI_URL=" + DataURL(page));
    auto overridden = [&envs](std::string_view e) {
      auto name = e.substr(0, e.find('=') + 1);
      for (auto& own : envs) {
        if (own.compare(0, name.size(), name) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e; e++) {
      if (!overridden(*e)) envs.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = LM_GUI_PATH, arg = "/gui";
    char* argv[] = {prog.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return base::Error::FromErrno(rc, "spawn", LM_GUI_PATH);
    }
    fd_ = sv[0];
    if (auto err = dispatcher_.RegisterName("appsvc", Methods())) return err;
    serving_ = std::thread([this] { dispatcher_.Serve(fd_, fd_); });
    return base::Error();
  }

  // Ends the link as a vanished main process does (the stream ends under the
  // window's waiting calls), then releases the host's own waiting calls.
  void EndLink() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    cancel_();
    if (serving_.joinable()) serving_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the link, then the window process: one whose page never asked for
  // notifications stays after the link has ended, as it should.
  void Stop() {
    EndLink();
    if (pid_ > 0 && !status_ && !WaitExit(2s)) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      status_ = -1;
    }
  }

  // The window process's exit status once it ends within the limit (-1: a
  // signal ended it).
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!status_ && Clock::now() < until) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  void Notify(std::string json) { (void)notes_.TrySend(std::move(json)); }
  void Focus() {
    GUIControlEvent ev;
    ev.Focus = true;
    (void)events_.TrySend(ev);
  }
  // The next WatchNotifications (and every later one) fails with err.
  void FailWatch(base::Error err) {
    std::lock_guard lock(mu_);
    watchErr_ = err;
    (void)notes_.TrySend("");  // wakes a waiting call
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string Err() const { return ReadFile(errPath_); }
  // The page's appLog lines ("webview log: " and the text).
  std::vector<std::string> PageLog() const {
    std::vector<std::string> out;
    std::istringstream in(Err());
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("webview log: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 13));
    }
    return out;
  }
  bool WaitPageLog(const std::string& line, std::chrono::milliseconds limit = kPatience) {
    return Eventually(
        [&] {
          for (const auto& l : PageLog()) {
            if (l == line) return true;
          }
          return false;
        },
        limit);
  }
  int pid() const { return pid_; }

 private:
  childrpc::Service Methods() {
    using childrpc::Empty;
    childrpc::Service s;
    auto record = [this](std::string c) {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    };
    s.Method("Start", [record](std::string_view) -> base::Result<std::string> {
      record("Start");
      return std::string("{}");
    });
    s.Method("WatchNotifications", [this](std::string_view) -> base::Result<std::string> {
      auto v = notes_.Recv(ctx_);
      std::lock_guard lock(mu_);
      if (watchErr_) return watchErr_;
      if (!v.ok()) return ctx_.Err() ? ctx_.Err() : v.error();
      return *v;
    });
    s.Method("WatchGUIControlEvent", [this](std::string_view) -> base::Result<std::string> {
      auto v = events_.Recv(ctx_);
      if (!v.ok()) return ctx_.Err() ? ctx_.Err() : v.error();
      return base::Marshal(*v);
    });
    s.Method("EditPrefs", [record](std::string_view arg) -> base::Result<std::string> {
      ipn::MaskedPrefs mp;
      if (auto err = base::Unmarshal(arg, mp)) return err;
      record(base::Sprintf("EditPrefs WantRunning=%v WantRunningSet=%v", mp.Prefs.WantRunning,
                           mp.WantRunningSet));
      return std::string("{}");
    });
    s.Method("StartLogin", [record](std::string_view) -> base::Result<std::string> {
      record("StartLogin");
      return std::string("{}");
    });
    s.Method("Logout", [record](std::string_view arg) -> base::Result<std::string> {
      record("Logout " + std::string(arg));
      return std::string("{}");
    });
    s.Method("UpdateAutostartup", [record](std::string_view arg) -> base::Result<std::string> {
      record("UpdateAutostartup " + std::string(arg));
      return std::string("{}");
    });
    return s;
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<std::string> notes_{1000};
  base::Chan<GUIControlEvent> events_{10};
  std::mutex mu_;
  std::vector<std::string> calls_;
  base::Error watchErr_;
  childrpc::Dispatcher dispatcher_;
  int fd_ = -1;
  std::thread serving_;
  std::string errPath_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// A page that logs "ready" once loaded, then runs body (script text).
std::string PageWith(const std::string& body) {
  return "<!DOCTYPE html><title>t</title><script>\n"
         "function log(s) { return appLog(String(s)); }\n"
         "function outcome(p) { return p.then(function (v) { return 'resolve ' + JSON.stringify(v); },"
         " function (e) { return 'reject ' + JSON.stringify(e); }); }\n" +
         body + "\nlog('ready');\n</script>";
}

// A daemon socket that reads each request and closes the connection without
// an answer, noting when each came. (Closing before the request is read would
// make the client's error depend on timing: a refused send or an empty reply.)
class BrokenDaemon {
 public:
  explicit BrokenDaemon(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
          std::lock_guard lock(mu_);
          times_.push_back(Clock::now());
        }
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
      }
    });
  }
  ~BrokenDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

std::vector<double> Gaps(const std::vector<Clock::time_point>& t) {
  std::vector<double> out;
  for (size_t i = 1; i < t.size(); i++) {
    out.push_back(std::chrono::duration<double>(t[i] - t[i - 1]).count());
  }
  return out;
}

std::string GapsText(const std::vector<double>& g) {
  std::string s;
  for (double x : g) s += base::Sprintf("%.2f ", x);
  return s;
}

class WinAppTest : public ::testing::Test {
 protected:
  void SetUp() override { socket_ = s_.dir + "/daemon.sock"; ::setenv("LM_DAEMON_SOCKET", socket_.c_str(), 1); }
  void TearDown() override {
    host_.Stop();
    ::unsetenv("LM_DAEMON_SOCKET");
  }
  Scratch s_;
  std::string socket_;
  TestHost host_;
};

// ---- status ----

TEST(StatusPoller, IntervalsFollowTheFirstSuccess) {
  // Polls fail, succeed, fail again, succeed: 500 ms until the first
  // success (and once more after it: the wait is chosen before the poll),
  // then 2 s for good.
  const std::vector<bool> outcomes = {false, false, true, false, true, true};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  size_t polls = 0;
  std::vector<std::shared_ptr<const statuPayload>> stored;
  std::vector<int64_t> waits;
  RunStatusPoller(
      ctx,
      [&](const base::Context&) -> base::Result<std::string> {
        bool ok = outcomes[polls++];
        if (ok) return std::string("{\"BackendState\":\"Running\"}");
        return base::Error("daemon down");
      },
      [&](std::shared_ptr<const statuPayload> p) { stored.push_back(std::move(p)); },
      [&](const base::Context&, std::chrono::milliseconds d) {
        waits.push_back(d.count());
        if (polls == outcomes.size()) cancel();
        return polls < outcomes.size();
      });
  EXPECT_EQ(waits, (std::vector<int64_t>{500, 500, 500, 2000, 2000, 2000}));
  ASSERT_EQ(stored.size(), outcomes.size());
  for (size_t i = 0; i < outcomes.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(!stored[i]->Error, outcomes[i]);
    EXPECT_EQ(stored[i]->Status.empty(), !outcomes[i]);
  }
}

TEST_F(WinAppTest, StatusIsNullBeforeTheFirstPoll) {
  // Every answer of the daemon comes late: the page asks before the first
  // poll has finished.
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "home",
                                {"--fault-slow", "30s"}));
  ASSERT_FALSE(host_.Start(s_.dir, PageWith(R"(
    outcome(appBackendStatus()).then(function (o) { log('first ' + o); });
  )")));
  ASSERT_TRUE(host_.WaitPageLog("first resolve null")) << host_.Err();
}

TEST_F(WinAppTest, StatusRejectsWithTheLocalAPIErrorWhileTheDaemonFails) {
  BrokenDaemon daemon(socket_);
  auto want = client::larkmesh::Status(base::Background());
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(host_.Start(s_.dir, PageWith(R"(
    var timer = setInterval(function () {
      outcome(appBackendStatus()).then(function (o) {
        if (o.indexOf('reject') === 0) { clearInterval(timer); log(o); }
      });
    }, 100);
  )")));
  auto text = base::Marshal(want.error().Text());
  ASSERT_TRUE(host_.WaitPageLog("reject " + *text)) << host_.Err();
  // Polling goes on while it fails.
  size_t seen = daemon.Times().size();
  EXPECT_TRUE(Eventually([&] { return daemon.Times().size() >= seen + 2; }, kPatience));
  std::cout << "gaps between failed polls (s): " << GapsText(Gaps(daemon.Times())) << "\n";
}

TEST_F(WinAppTest, StatusResolvesWithTheDaemonsRecord) {
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "home", {}));
  ASSERT_FALSE(host_.Start(s_.dir, PageWith(R"(
    var timer = setInterval(function () {
      appBackendStatus().then(function (st) {
        if (st) { clearInterval(timer); log('status ' + (st.Self ? st.Self.HostName : 'no self')); }
      });
    }, 100);
  )")));
  EXPECT_TRUE(host_.WaitPageLog("status jing-laptop")) << host_.Err();
  EXPECT_NE(devd->proc().Err().find("GET /localapi/v0/status"), std::string::npos);
}

// ---- actions ----

TEST_F(WinAppTest, ActionsReachTheHostAndBadCallsAreRejected) {
  ASSERT_FALSE(host_.Start(s_.dir, PageWith(R"(
    var calls = [
      function () { return appLogout(); },
      function () { return appLogout(false); },
      function () { return appLogout(true); },
      function () { return appEditPrefs({WantRunning: true, WantRunningSet: true, Unknown: [1]}); },
      function () { return appEditPrefs({WantRunning: 'yes'}); },
      function () { return appStartLogin(); },
      function () { return appUpdateAutostartup(true); },
      function () { return appLog('a', 'b'); },
    ];
    (async function () {
      var out = [];
      for (var i = 0; i < calls.length; i++) out.push(await outcome(calls[i]()));
      log(out.join(' | '));
    })();
  )")));
  ASSERT_TRUE(host_.WaitPageLog(
      "reject \"function arguments mismatch\" | resolve null | resolve null | resolve null | "
      "reject \"json: cannot unmarshal string into Go struct field MaskedPrefs.WantRunning of type "
      "bool\" | resolve null | resolve null | reject \"function arguments mismatch\""))
      << host_.Err();
  EXPECT_EQ(host_.Calls(),
            (std::vector<std::string>{"Logout false", "Logout true",
                                      "EditPrefs WantRunning=true WantRunningSet=true",
                                      "StartLogin", "UpdateAutostartup true"}));
  std::string err = host_.Err();
  for (const char* line : {"appLogout called false", "appLogout called true", "appEditPrefs called",
                           "appStartLogin called", "appUpdateAutostartup called"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

// On a display xdg-open hands web addresses to the user's default handler of
// the scheme: here a desktop entry of the test's that records them in
// `opened`, one a line. env: what the window process needs for it.
struct BrowserStandIn {
  std::string opened;
  std::vector<std::string> env;
};

BrowserStandIn MakeBrowserStandIn(const std::string& dir) {
  BrowserStandIn b;
  b.opened = dir + "/opened";
  std::string browser = dir + "/browser";
  {
    std::ofstream f(browser);
    f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << b.opened << "\n";
  }
  ::chmod(browser.c_str(), 0755);
  std::string config = dir + "/xdg-config", data = dir + "/xdg-data";
  ::mkdir(config.c_str(), 0700);
  ::mkdir(data.c_str(), 0700);
  ::mkdir((data + "/applications").c_str(), 0700);
  {
    std::ofstream f(config + "/mimeapps.list");
    f << "[Default Applications]\nx-scheme-handler/https=lmtest-browser.desktop\n"
         "x-scheme-handler/http=lmtest-browser.desktop\n";
  }
  {
    std::ofstream f(data + "/applications/lmtest-browser.desktop");
    f << "[Desktop Entry]\nType=Application\nName=test browser\nExec=" << browser << " %u\n";
  }
  b.env = {"BROWSER=" + browser, "XDG_CURRENT_DESKTOP=", "XDG_CONFIG_HOME=" + config,
           "XDG_DATA_HOME=" + data};
  return b;
}

TEST_F(WinAppTest, OpenURLOpensOnlyWebAddressesAndAlwaysResolvesNull) {
  auto [opened, env] = MakeBrowserStandIn(s_.dir);
  ASSERT_FALSE(host_.Start(s_.dir, PageWith(R"(
    (async function () {
      var out = [];
      for (var u of ['-h', 'file:///etc/passwd', 'javascript:alert(1)', 'https://example.test/a?b=1&c'])
        out.push(await outcome(appOpenURL(u)));
      log(out.join(' | '));
    })();
  )"),
                           env));
  ASSERT_TRUE(host_.WaitPageLog("resolve null | resolve null | resolve null | resolve null"))
      << host_.Err();
  ASSERT_TRUE(Eventually([&] { return !ReadFile(opened).empty(); }, kPatience)) << host_.Err();
  EXPECT_EQ(ReadFile(opened), "https://example.test/a?b=1&c\n");
  std::string err = host_.Err();
  EXPECT_NE(err.find("appOpenURL called -h"), std::string::npos);
  EXPECT_NE(err.find("could not open link: not a web address: \"-h\""), std::string::npos) << err;
  EXPECT_NE(err.find("could not open link: not a web address: \"file:///etc/passwd\""),
            std::string::npos);
}

TEST_F(WinAppTest, PageFromTheDebugAddressHasAllNineFunctions) {
  httplib::Server web;
  web.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(PageWith(R"(
      var names = ['appStartWatchNotifications', 'appLoadUI', 'appUpdateAutostartup', 'appEditPrefs',
                   'appBackendStatus', 'appStartLogin', 'appLogout', 'appOpenURL', 'appLog'];
      log('functions ' + names.map(function (n) { return n + ':' + typeof window[n]; }).join(','));
      log('from ' + location.protocol);
    )"),
                    "text/html; charset=utf-8");
  });
  int port = web.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { web.listen_after_bind(); });
  std::string url = base::Sprintf("http://127.0.0.1:%d/", port);
  ASSERT_FALSE(host_.Start(s_.dir, "", {"LARKMESH_DEBUG_GUI_URL=" + url}));
  EXPECT_TRUE(host_.WaitPageLog(
      "functions appStartWatchNotifications:function,appLoadUI:function,appUpdateAutostartup:"
      "function,appEditPrefs:function,appBackendStatus:function,appStartLogin:function,appLogout:"
      "function,appOpenURL:function,appLog:function"))
      << host_.Err();
  EXPECT_TRUE(host_.WaitPageLog("from http:"));
  EXPECT_NE(host_.Err().find("endpoint: " + url), std::string::npos);
  web.stop();
  serving.join();
}

// ---- a page loaded again ----

TEST(HeldState, KeepsTheLatestStateOfEachMember) {
  struct Case {
    std::string what;
    std::vector<std::string> notifications;
    std::string snapshot;
  } cases[] = {
      {"nothing yet", {}, ""},
      {"only events", {R"({"ErrMessage":"x","BrowseToURL":"https://a","State":3})"}, ""},
      {"the host's snapshot",
       {R"({"Version":"1.2","ErrMessage":null,"Prefs":{"WantRunning":true},"NetMap":{"Peers":[]},)"
        R"("SocketConnected":true,"AutoStartup":false})"},
       R"({"Version":"1.2","Prefs":{"WantRunning":true},"NetMap":{"Peers":[]},)"
       R"("SocketConnected":true,"AutoStartup":false})"},
      {"later ones replace, nulls keep",
       {R"({"Version":"1.2","Prefs":{"WantRunning":true},"NetMap":{"Peers":[1]},"SocketConnected":true})",
        R"({"Prefs":{"WantRunning":false,"Config":{"LoginName":"a@b"}},"NetMap":null,"State":6})",
        R"({"SocketConnected":false,"AutoStartup":true,"Version":null})"},
       R"({"Version":"1.2","Prefs":{"WantRunning":false,"Config":{"LoginName":"a@b"}},)"
       R"("NetMap":{"Peers":[1]},"SocketConnected":false,"AutoStartup":true})"},
      {"not JSON", {"{", "[1]"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    heldState held;
    for (const auto& n : c.notifications) held.fold(n);
    EXPECT_EQ(held.snapshot(), c.snapshot);
  }
}

// ---- notifications and focus ----

TEST_F(WinAppTest, NotificationsReachTheCallbackInOrder) {
  constexpr int kCount = 200;
  ASSERT_FALSE(host_.Start(s_.dir, PageWith(R"(
    var seen = [];
    window.notificationCallback = function (n) {
      seen.push(n.Version);
      if (seen.length === 200) log('got ' + seen.join(','));
    };
    appStartWatchNotifications();
    appStartWatchNotifications();
  )")));
  ASSERT_TRUE(host_.WaitPageLog("ready")) << host_.Err();
  std::string want = "got ";
  for (int i = 0; i < kCount; i++) {
    // Texts that must arrive intact inside script source.
    std::string v = base::Sprintf("%d</script>\u2028&", i);
    host_.Notify(*base::Marshal(std::map<std::string, std::string>{{"Version", v}}));
    want += (i ? "," : "") + v;
  }
  ASSERT_TRUE(host_.WaitPageLog(want)) << host_.Err();
  // One watcher, however often the page asks.
  auto calls = host_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), 1);
}

// A page that reloads itself (as the developer tools' Reload does) gets the
// state the page before it learned, in one notification, although the host
// gives its snapshot once.
TEST_F(WinAppTest, ReloadedPageGetsTheHeldState) {
  httplib::Server web;
  web.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(PageWith(R"(
      var second = sessionStorage.getItem('loaded') === '1';
      sessionStorage.setItem('loaded', '1');
      window.notificationCallback = function (n) {
        log((second ? 'second ' : 'first ') + JSON.stringify(n));
        if (!second && n.Version === 'v2') location.reload();
      };
      appStartWatchNotifications();
    )"),
                    "text/html; charset=utf-8");
  });
  int port = web.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { web.listen_after_bind(); });
  ASSERT_FALSE(host_.Start(
      s_.dir, "", {"LARKMESH_DEBUG_GUI_URL=" + base::Sprintf("http://127.0.0.1:%d/", port)}));
  ASSERT_TRUE(Eventually([&] { return host_.Calls().size() == 1; }, kPatience)) << host_.Err();
  host_.Notify(R"({"Version":"v1","ErrMessage":"boom","Prefs":{"WantRunning":true},"NetMap":null,)"
               R"("SocketConnected":true,"AutoStartup":false})");
  host_.Notify(R"({"Version":"v2","Prefs":{"WantRunning":false},"State":6})");
  EXPECT_TRUE(host_.WaitPageLog(
      R"(second {"Version":"v2","Prefs":{"WantRunning":false},"SocketConnected":true,"AutoStartup":false})"))
      << Tail(host_.Err());
  EXPECT_EQ(host_.Calls(), std::vector<std::string>{"Start"});
  web.stop();
  serving.join();
}

TEST_F(WinAppTest, FocusEventRaisesTheWindow) {
  ASSERT_FALSE(host_.Start(s_.dir, PageWith("")));
  ASSERT_TRUE(host_.WaitPageLog("ready")) << host_.Err();
  const std::string title = "云雀智能组网";
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = desktop_session::ActiveWindowTitle();
        return t.ok() && *t == title;
      },
      kPatience));
  // Another application takes the focus (the user clicks it).
  MUST(other, Child::Start(s_.dir + "/xmessage", {"xmessage", "-title", "other", "other"}, {}));
  ASSERT_TRUE(Eventually(
      [&] {
        (void)desktop_session::Exec({"wmctrl", "-a", "other"});
        auto t = desktop_session::ActiveWindowTitle();
        return t.ok() && *t == "other";
      },
      kPatience))
      << ReadFile(s_.dir + "/xmessage.err");
  host_.Focus();
  EXPECT_TRUE(Eventually(
      [&] {
        auto t = desktop_session::ActiveWindowTitle();
        return t.ok() && *t == title;
      },
      kPatience));
}

// ---- the page and nothing else ----

// A loopback web server that notes every path asked for. "/moved" redirects
// to "/elsewhere"; every other path serves a document that tries the bridge
// (posting straight to the kit's handler, and through the bound functions).
class NotingServer {
 public:
  NotingServer() {
    web_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
      }
      if (req.path == "/moved") {
        res.set_redirect("/elsewhere");
        return;
      }
      res.set_content(
          "<!DOCTYPE html><script>"
          "webkit.messageHandlers.lmrpc.postMessage(JSON.stringify({id: 1, method: 'appEditPrefs',"
          " params: [{ShieldsUp: true, ShieldsUpSet: true}]}));"
          "if (window.appEditPrefs) appEditPrefs({ShieldsUp: true, ShieldsUpSet: true});"
          "if (window.appLog) appLog('foreign document');"
          "</script>",
          "text/html");
    });
    port_ = web_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { web_.listen_after_bind(); });
  }
  ~NotingServer() {
    web_.stop();
    serving_.join();
  }
  std::string URL(const std::string& path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", port_, path);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httplib::Server web_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread serving_;
};

// A page that runs the script of case i when a notification {"Run": i} comes
// (and logs "ran i"), and otherwise logs "alive <its token> <Version>": a
// document that still answers with the first token is still the page.
std::string CasesPage(const std::vector<std::string>& scripts, const std::string& more = "") {
  std::string fns;
  for (const auto& s : scripts) fns += "function () {\n" + s + "\n},\n";
  return PageWith(
      "var token = String(Math.random()).slice(2);\n"
      "var cases = [" +
      fns +
      "];\n"
      "window.notificationCallback = function (n) {\n"
      "  if (typeof n.Run === 'number') { cases[n.Run](); log('ran ' + n.Run); return; }\n"
      "  log('alive ' + token + ' ' + n.Version);\n"
      "};\n"
      "appStartWatchNotifications();\n" +
      more + "log('token ' + token);");
}

// Drives a CasesPage.
class Cases {
 public:
  explicit Cases(TestHost& host) : host_(host) {}
  bool Started() {
    if (!host_.WaitPageLog("ready")) return false;
    for (const auto& l : host_.PageLog()) {
      if (l.starts_with("token ")) token_ = l.substr(6);
    }
    return !token_.empty();
  }
  bool Run(size_t i) {
    host_.Notify(base::Sprintf("{\"Run\":%d}", i));
    return host_.WaitPageLog(base::Sprintf("ran %d", i));
  }
  // Whether the page first loaded still answers.
  bool InPlace() {
    std::string tag = base::Sprintf("check-%d", ++checks_);
    host_.Notify(base::Sprintf("{\"Version\":%q}", tag));
    return host_.WaitPageLog("alive " + token_ + " " + tag);
  }

 private:
  TestHost& host_;
  std::string token_;
  int checks_ = 0;
};

bool Logged(TestHost& host, const std::string& text) {
  return Eventually([&] { return host.Err().find(text) != std::string::npos; }, kPatience);
}

std::string Quoted(const std::string& s) {
  return *base::Marshal(s);
}

// Each way a script or a user leaves the page is refused: the page stays and
// the other address sees no request.
TEST_F(WinAppTest, NavigationsAwayFromThePageAreRefused) {
  NotingServer other;
  struct Case {
    std::string what, script, refused;
  } cases[] = {
      {"location.href", "location.href = " + Quoted(other.URL("/location")) + ";",
       other.URL("/location")},
      {"location.replace", "location.replace(" + Quoted(other.URL("/replace")) + ");",
       other.URL("/replace")},
      {"a link",
       "var a = document.createElement('a'); a.href = " + Quoted(other.URL("/link")) +
           "; document.body.appendChild(a); a.click();",
       other.URL("/link")},
      {"a form post",
       "var f = document.createElement('form'); f.method = 'post'; f.action = " +
           Quoted(other.URL("/form")) + "; document.body.appendChild(f); f.submit();",
       other.URL("/form")},
      // The engine itself keeps a data: page from loading a file.
      {"a file", "location.href = 'file:///etc/passwd';", ""},
  };
  std::vector<std::string> scripts;
  for (const auto& c : cases) scripts.push_back(c.script);
  ASSERT_FALSE(host_.Start(s_.dir, CasesPage(scripts)));
  Cases page(host_);
  ASSERT_TRUE(page.Started()) << host_.Err();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(page.Run(i)) << host_.Err();
    if (!cases[i].refused.empty()) {
      EXPECT_TRUE(Logged(host_, "webview: refused navigation to " + Quoted(cases[i].refused)))
          << Tail(host_.Err());
    }
    EXPECT_TRUE(page.InPlace()) << Tail(host_.Err());
  }
  EXPECT_EQ(other.Paths(), std::vector<std::string>{});
}

// A redirect of the debug address's server to another address is refused: the
// document there never loads and reaches no host function.
TEST_F(WinAppTest, RedirectAwayFromTheStartAddressIsRefused) {
  NotingServer other;
  ASSERT_FALSE(host_.Start(s_.dir, "", {"LARKMESH_DEBUG_GUI_URL=" + other.URL("/moved")}));
  EXPECT_TRUE(Logged(host_, "webview: refused navigation to " + Quoted(other.URL("/elsewhere"))))
      << Tail(host_.Err());
  EXPECT_EQ(other.Paths(), std::vector<std::string>{"/moved"});
  EXPECT_EQ(host_.Calls(), std::vector<std::string>{});
  EXPECT_EQ(host_.Err().find("appEditPrefs called"), std::string::npos);
}

// A request for a new window opens none: a web address goes to the browser
// as appOpenURL's do, anything else is logged and dropped.
TEST_F(WinAppTest, NewWindowRequestsGoToTheBrowserAndOpenNoWindow) {
  auto [opened, env] = MakeBrowserStandIn(s_.dir);
  ASSERT_FALSE(host_.Start(
      s_.dir,
      CasesPage({"window.open('file:///etc/passwd');",
                 "var a = document.createElement('a'); a.href = 'https://example.test/blank';"
                 " a.target = '_blank'; document.body.appendChild(a); a.click();",
                 "log('open returned ' + window.open('https://example.test/open?a=1&b'));"}),
      env));
  Cases page(host_);
  ASSERT_TRUE(page.Started()) << host_.Err();
  for (size_t i = 0; i < 3; i++) ASSERT_TRUE(page.Run(i)) << host_.Err();
  EXPECT_TRUE(host_.WaitPageLog("open returned null")) << Tail(host_.Err());
  // The two openers run side by side: either may write first.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(opened));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return lines().size() >= 2; }, kPatience)) << Tail(host_.Err());
  EXPECT_EQ(lines(), (std::vector<std::string>{"https://example.test/blank",
                                               "https://example.test/open?a=1&b"}));
  EXPECT_TRUE(Logged(host_, "could not open link: not a web address: \"file:///etc/passwd\""))
      << Tail(host_.Err());
  EXPECT_TRUE(page.InPlace());
  auto ws = desktop_session::ManagedWindows();
  ASSERT_TRUE(ws.ok());
  int mine = 0;
  for (auto& w : *ws) mine += w.pid == host_.pid();
  EXPECT_EQ(mine, 1) << "windows of the window process";
}

// Documents other than the page reach no host function: a frame of another
// origin does not load; a frame of the page's own origin and the page itself
// posting to the handler by hand are refused and logged; the bound functions
// in a frame reject with "not allowed". The page's own calls still work.
TEST_F(WinAppTest, OnlyThePageReachesTheHost) {
  NotingServer other;
  std::string forged =
      "JSON.stringify({id: 7, method: 'appEditPrefs', params: [{WantRunning: true, WantRunningSet: "
      "true}]})";
  ASSERT_FALSE(host_.Start(
      s_.dir,
      CasesPage({
          // a frame of another origin
          "var f = document.createElement('iframe'); f.src = " + Quoted(other.URL("/frame")) +
              "; document.body.appendChild(f);",
          // a frame of the page's origin: its script posts by hand, and calls the bound function
          "var g = document.createElement('iframe'); document.body.appendChild(g);"
          " var w = g.contentWindow;"
          " w.webkit.messageHandlers.lmrpc.postMessage(" +
              forged +
              ");"
              " log('frame has ' + typeof w.appEditPrefs);"
              " if (w.appEditPrefs) outcome(w.appEditPrefs({WantRunning: true, WantRunningSet: "
              "true}))"
              "   .then(function (o) { log('frame call ' + o); });",
          // the page itself, by hand (without the page's secret)
          "webkit.messageHandlers.lmrpc.postMessage(" + forged + ");",
          // and as it should
          "outcome(appLogout(false)).then(function (o) { log('own call ' + o); });",
      })));
  Cases page(host_);
  ASSERT_TRUE(page.Started()) << host_.Err();
  ASSERT_TRUE(page.Run(0));
  EXPECT_TRUE(Logged(host_, "webview: refused navigation to " + Quoted(other.URL("/frame"))))
      << Tail(host_.Err());
  ASSERT_TRUE(page.Run(1));
  EXPECT_TRUE(Logged(
      host_, "webview: refused a message for \"appEditPrefs\" from a document other than the page"))
      << Tail(host_.Err());
  ASSERT_TRUE(page.Run(2));
  ASSERT_TRUE(page.Run(3));
  EXPECT_TRUE(host_.WaitPageLog("own call resolve null")) << Tail(host_.Err());
  EXPECT_TRUE(page.InPlace());
  std::string err = host_.Err();
  size_t refusals = 0;
  for (size_t at = 0;
       (at = err.find("refused a message for \"appEditPrefs\"", at)) != std::string::npos; at++)
    refusals++;
  EXPECT_EQ(refusals, 2u) << Tail(err);
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"Start", "Logout false"}));
  EXPECT_EQ(err.find("appEditPrefs called"), std::string::npos);
  EXPECT_EQ(other.Paths(), std::vector<std::string>{});
  EXPECT_TRUE(host_.WaitPageLog("frame has function"));
  EXPECT_TRUE(host_.WaitPageLog("frame call reject \"not allowed\""));
}

// The window's X id, found by its process and title, and xdotool on it.
class WindowOnScreen {
 public:
  base::Error Find(pid_t pid, const std::string& title) {
    bool found = Eventually(
        [&] {
          auto ws = desktop_session::ManagedWindows();
          if (!ws.ok()) return false;
          for (auto& w : *ws) {
            if (w.title == title && (pid == 0 || w.pid == pid)) id_ = w.id;
          }
          return !id_.empty();
        },
        kPatience);
    return found ? base::Error() : base::Errorf("no window %q showed", title);
  }
  // Position and size on the screen.
  base::Result<std::map<std::string, int>> Geometry() const {
    auto r = Xdotool({"getwindowgeometry", "--shell", id_});
    if (!r.ok()) return r.error();
    std::map<std::string, int> g;
    std::istringstream lines(*r);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return g;
  }
  const std::string& id() const { return id_; }

  static base::Result<std::string> Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = desktop_session::Exec(args);
    if (!r.ok()) return r.error();
    if (r->status != 0) return base::Errorf("xdotool %s: %s", args[1], r->err);
    return r->out;
  }

 private:
  std::string id_;
};

// The entries of the context menu the kit logged last, and those it left out.
struct MenuLine {
  std::vector<std::string> kept, removed;
};

std::vector<std::string> Entries(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(", ");
    out.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
  }
  return out;
}

std::vector<MenuLine> MenuLines(const std::string& log) {
  std::vector<MenuLine> out;
  const std::string marker = "webview: context menu: [";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    std::string_view line(log);
    line = line.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
    size_t mid = line.find("], left out: [");
    if (mid == std::string_view::npos || !line.ends_with("]")) continue;
    out.push_back(
        {Entries(line.substr(0, mid)), Entries(line.substr(mid + 14, line.size() - mid - 15))});
  }
  return out;
}

// Right-clicks each place of the page and returns the menu the kit built.
std::vector<MenuLine> RightClicks(TestHost& host, const WindowOnScreen& win,
                                  const std::vector<std::pair<int, int>>& places) {
  std::vector<MenuLine> out;
  for (auto [x, y] : places) {
    size_t before = MenuLines(host.Err()).size();
    auto clicked = WindowOnScreen::Xdotool({"mousemove", "--sync", "--window", win.id(),
                                            std::to_string(x), std::to_string(y), "click", "3"});
    EXPECT_TRUE(clicked.ok()) << clicked.error().Text();
    bool shown = Eventually([&] { return MenuLines(host.Err()).size() > before; }, kPatience);
    EXPECT_TRUE(shown) << "no context menu at " << x << "," << y << "\n" << Tail(host.Err());
    out.push_back(shown ? MenuLines(host.Err()).back() : MenuLine{});
    (void)WindowOnScreen::Xdotool({"key", "Escape"});  // closes the menu, if one shows
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A link, a text field and empty space, at fixed places of the page.
const std::string kMenuPage = PageWith(
    "addEventListener('DOMContentLoaded', function () {"
    " document.body.innerHTML = '<a href=\"https://example.test/x\" style=\"position:fixed;"
    "left:0;top:0;width:300px;height:60px;display:block\">a link</a>"
    "<input value=\"some text\" "
    "style=\"position:fixed;left:0;top:100px;width:300px;height:40px\">';"
    " log('placed'); });");
const std::vector<std::pair<int, int>> kMenuPlaces = {{150, 30}, {150, 120}, {450, 400}};

// Without the developer tools the context menu has editing entries only:
// the engine's Open Link, Back, Reload and the like are left out.
TEST_F(WinAppTest, ContextMenuKeepsOnlyEditingEntries) {
  ASSERT_FALSE(host_.Start(s_.dir, kMenuPage));
  ASSERT_TRUE(host_.WaitPageLog("placed")) << host_.Err();
  WindowOnScreen win;
  ASSERT_FALSE(win.Find(host_.pid(), kWindowTitle));
  auto menus = RightClicks(host_, win, kMenuPlaces);
  const std::vector<std::string> editing = {
      "Cut",     "Copy",  "Paste", "Paste as Plain Text", "Delete", "Select All", "Input Methods",
      "Unicode", "Emoji", "-"};
  for (size_t i = 0; i < menus.size(); i++) {
    SCOPED_TRACE(i);
    for (const auto& e : menus[i].kept) EXPECT_TRUE(Has(editing, e)) << e;
  }
  // The engine offered navigation, and it went.
  EXPECT_TRUE(Has(menus[0].removed, "Open Link")) << Tail(host_.Err());
  EXPECT_TRUE(Has(menus[0].removed, "Download Linked File")) << Tail(host_.Err());
  EXPECT_TRUE(Has(menus[2].removed, "Reload")) << Tail(host_.Err());
  // The text field keeps its editing.
  for (const char* e : {"Cut", "Copy", "Paste", "Select All"}) {
    EXPECT_TRUE(Has(menus[1].kept, e)) << e << "\n" << Tail(host_.Err());
  }
}

// With LARKMESH_DEBUG_GUI the menu stays whole, Inspect Element included.
TEST_F(WinAppTest, ContextMenuIsWholeWithTheDeveloperTools) {
  ASSERT_FALSE(host_.Start(s_.dir, kMenuPage, {"LARKMESH_DEBUG_GUI=1"}));
  ASSERT_TRUE(host_.WaitPageLog("placed")) << host_.Err();
  WindowOnScreen win;
  ASSERT_FALSE(win.Find(host_.pid(), kWindowTitle));
  auto menus = RightClicks(host_, win, kMenuPlaces);
  EXPECT_TRUE(Has(menus[0].kept, "Open Link")) << Tail(host_.Err());
  EXPECT_TRUE(Has(menus[2].kept, "Reload")) << Tail(host_.Err());
  EXPECT_TRUE(Has(menus[2].kept, "Inspect Element")) << Tail(host_.Err());
  EXPECT_TRUE(menus[2].removed.empty());
}

// A file and a link dragged from another application and dropped on the
// window change nothing: the view takes no drop (the drag source is told
// that nobody took it), the page stays, and nothing is loaded.
TEST_F(WinAppTest, DropsChangeNothing) {
  NotingServer other;
  std::string file = s_.dir + "/dropped.html";
  {
    std::ofstream f(file);
    f << "<!DOCTYPE html><script>if (window.appLog) appLog('dropped file loaded');</script>";
  }
  ASSERT_FALSE(host_.Start(s_.dir, CasesPage({})));
  Cases page(host_);
  ASSERT_TRUE(page.Started()) << host_.Err();
  WindowOnScreen win;
  ASSERT_FALSE(win.Find(host_.pid(), kWindowTitle));
  MUST(g, win.Geometry());
  const int tx = g["X"] + g["WIDTH"] / 2, ty = g["Y"] + g["HEIGHT"] / 2;
  int n = 0;
  for (const std::string& uri : {"file://" + file, other.URL("/dropped")}) {
    SCOPED_TRACE(uri);
    std::string title = base::Sprintf("drag source %d", ++n);
    MUST(source,
         Child::Start(s_.dir + "/drag" + std::to_string(n), {LM_DRAG_SOURCE, title, uri}, {}));
    WindowOnScreen src;
    ASSERT_FALSE(src.Find(source->pid(), title));
    ASSERT_TRUE(WindowOnScreen::Xdotool({"windowmove", "--sync", src.id(), "0", "0"}).ok());
    MUST(sg, src.Geometry());
    // The drop lands on the window, not on the source.
    ASSERT_FALSE(tx < sg["X"] + sg["WIDTH"] && ty < sg["Y"] + sg["HEIGHT"]);
    const int sx = sg["X"] + sg["WIDTH"] / 2, sy = sg["Y"] + sg["HEIGHT"] / 2;
    ASSERT_TRUE(WindowOnScreen::Xdotool({"mousemove", "--sync", std::to_string(sx),
                                         std::to_string(sy), "mousedown", "1"})
                    .ok());
    // Moved with the button held until the source says the drag began.
    int step = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          step = step % 30 + 1;
          (void)WindowOnScreen::Xdotool(
              {"mousemove", "--sync", std::to_string(sx + step), std::to_string(sy + step)});
          return source->Out().find("drag began") != std::string::npos;
        },
        kPatience))
        << source->Err();
    for (int i = 1; i <= 10; i++) {
      (void)WindowOnScreen::Xdotool({"mousemove", "--sync", std::to_string(sx + (tx - sx) * i / 10),
                                     std::to_string(sy + (ty - sy) * i / 10)});
    }
    for (int d : {5, -5, 0}) {
      (void)WindowOnScreen::Xdotool(
          {"mousemove", "--sync", std::to_string(tx + d), std::to_string(ty + d)});
    }
    ASSERT_TRUE(WindowOnScreen::Xdotool({"mouseup", "1"}).ok());
    ASSERT_TRUE(Eventually([&] { return source->Out().find("drag ended") != std::string::npos; },
                           kPatience))
        << source->Out() << source->Err();
    EXPECT_NE(source->Out().find("drag failed: no target"), std::string::npos) << source->Out();
    EXPECT_TRUE(page.InPlace()) << Tail(host_.Err());
  }
  std::string err = host_.Err();
  EXPECT_EQ(err.find("dropped file loaded"), std::string::npos);
  EXPECT_EQ(err.find("refused navigation"), std::string::npos) << Tail(err);
  EXPECT_EQ(other.Paths(), std::vector<std::string>{});
}

// ---- the end of the link ----

TEST_F(WinAppTest, PlainEndOfStreamShowsTheErrorAlert) {
  ASSERT_FALSE(host_.Start(s_.dir, PageWith("appStartWatchNotifications();")));
  ASSERT_TRUE(host_.WaitPageLog("ready")) << host_.Err();
  ASSERT_TRUE(Eventually([&] { return host_.Calls().size() == 1; }, kPatience));
  host_.FailWatch(base::ErrEOF);
  auto alert = [] {
    auto ws = desktop_session::ManagedWindows();
    if (!ws.ok()) return false;
    for (auto& w : *ws) {
      if (w.title == "Error") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(alert, kPatience)) << host_.Err();
  ASSERT_FALSE(session->Screenshot(std::string(LM_SCREENSHOT_DIR) + "/window-error-alert.png"));
  // The process waits for the alert to be dismissed.
  EXPECT_FALSE(host_.WaitExit(500ms));
  // The user brings the alert forward and presses its default button.
  std::optional<int> status;
  ASSERT_TRUE(Eventually(
      [&] {
        (void)desktop_session::Exec({"wmctrl", "-a", "Error"});
        auto t = desktop_session::ActiveWindowTitle();
        if (t.ok() && *t == "Error") (void)desktop_session::Exec({"xdotool", "key", "Return"});
        status = host_.WaitExit(2s);
        return status.has_value();
      },
      kPatience))
      << host_.Err();
  EXPECT_EQ(status, std::optional<int>(0)) << host_.Err();
}

TEST_F(WinAppTest, VanishedMainProcessEndsTheWindowWithoutAlert) {
  ASSERT_FALSE(host_.Start(s_.dir, PageWith("appStartWatchNotifications();")));
  ASSERT_TRUE(host_.WaitPageLog("ready")) << host_.Err();
  ASSERT_TRUE(Eventually([&] { return host_.Calls().size() == 1; }, kPatience));
  auto t0 = Clock::now();
  host_.EndLink();  // the stream ends under the waiting calls, as when the main process is killed
  // An alert would hold the process: it ends, with status 0.
  EXPECT_EQ(host_.WaitExit(kPatience), std::optional<int>(0)) << host_.Err();
  std::cout << "window process ended "
            << std::chrono::duration<double>(Clock::now() - t0).count()
            << " s after the link (development build)\n";
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
