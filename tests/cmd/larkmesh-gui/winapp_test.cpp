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

TEST_F(WinAppTest, OpenURLOpensOnlyWebAddressesAndAlwaysResolvesNull) {
  // On a display xdg-open hands web addresses to the user's default handler
  // of the scheme: here a desktop entry of the test's that records them.
  std::string opened = s_.dir + "/opened";
  std::string browser = s_.dir + "/browser";
  {
    std::ofstream f(browser);
    f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened << "\n";
  }
  ::chmod(browser.c_str(), 0755);
  std::string config = s_.dir + "/xdg-config", data = s_.dir + "/xdg-data";
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data + "/applications").c_str(), 0700), 0);
  {
    std::ofstream f(config + "/mimeapps.list");
    f << "[Default Applications]\nx-scheme-handler/https=lmtest-browser.desktop\n"
         "x-scheme-handler/http=lmtest-browser.desktop\n";
  }
  {
    std::ofstream f(data + "/applications/lmtest-browser.desktop");
    f << "[Desktop Entry]\nType=Application\nName=test browser\nExec=" << browser << " %u\n";
  }
  std::vector<std::string> env = {"BROWSER=" + browser, "XDG_CURRENT_DESKTOP=",
                                  "XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=" + data};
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
