// The controller and its daemon connection against a real development daemon
// on a temporary socket, with the memory tray bridge and the recording desktop
// services.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buildcfg.h"
#include "cmd/larkmesh-devd/devd_test_util.h"
#include "cmd/larkmesh-gui/app.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/prefs_store.h"
#include "testutil/threads.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using larkmesh_devd::testutil::Devd;
using larkmesh_devd::testutil::FrontEnd;
using larkmesh_devd::testutil::TempDir;
using types::logger::Std;

// A memory store that counts its writes.
class CountingStore : public ipn::store::StateStore {
 public:
  base::Result<std::string> ReadState(std::string_view id) override { return mem_->ReadState(id); }
  base::Error WriteState(std::string_view id, std::string_view bytes) override {
    writes++;
    return mem_->WriteState(id, bytes);
  }
  std::string String() const override { return "CountingStore"; }

  std::atomic<int> writes{0};

 private:
  std::shared_ptr<ipn::store::StateStore> mem_ = *ipn::store::New({}, "mem:app-test");
};

// Everything the controller says, in one ordered list: its log function, the
// process-wide line logger, the publications on the bus (as "publish <json>")
// and the connection attempts (as "<connect attempt>").
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits up to 20 s for a line at or after `from` that contains text (every
  // one of the texts); its index, or -1.
  int WaitFor(std::string_view text, size_t from = 0) { return WaitForAll({text}, from); }
  int WaitForAll(std::initializer_list<std::string_view> texts, size_t from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, 20s, [&] {
      for (size_t i = from; i < lines_.size(); i++) {
        bool all = true;
        for (std::string_view t : texts) all = all && lines_[i].find(t) != std::string::npos;
        if (all) {
          found = int(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Find(std::string_view text, size_t from = 0) const {
    std::lock_guard lock(mu_);
    for (size_t i = from; i < lines_.size(); i++) {
      if (lines_[i].find(text) != std::string::npos) return int(i);
    }
    return -1;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls cond every 5 ms for up to 20 s; true once it holds.
bool Eventually(const std::function<bool()>& cond) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !cond();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The devd log lines that report a command of the given kind, in order.
std::vector<std::string> Commands(const std::string& log, std::string_view kind) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    size_t c = line.find(": <- client ");
    if (c != std::string::npos) {
      size_t colon = line.find(": ", c + 12);
      if (colon != std::string::npos && line.substr(colon + 2).starts_with(kind)) {
        out.emplace_back(line.substr(colon + 2));
      }
    }
    at = end + 1;
  }
  return out;
}

ipn::MaskedPrefs Shields(bool on) {
  ipn::MaskedPrefs mp;
  mp.Prefs.ShieldsUp = on;
  mp.ShieldsUpSet = true;
  return mp;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("LM_TEST_GUI_MODE", "snapshot", 1);
    safesocket::testing::SetStillStartingTest([] { return false; });
    Std().SetOutput([this](std::string_view line) {
      journal.Add(std::string(line));
      return base::Error{};
    });
  }
  void TearDown() override {
    Stop();
    Std().SetOutput([](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      return base::Error{};
    });
    safesocket::testing::SetStillStartingTest(nullptr);
  }

  // Starts the daemon (scenario and fault tweaks as Devd takes them).
  void StartDevd(std::string scenario = "home",
                 std::function<void(larkmesh_devd::Options&)> tweak = {}) {
    devd = std::make_unique<Devd>(std::move(scenario), std::move(tweak));
    socket = devd->socket();
  }

  // Starts the controller on a thread of its own, as the entry runs it on the
  // main thread.
  void Launch(std::vector<std::string> args = {"larkmesh-gui", "-startup"},
              bool signals = false) {
    AppConfig cfg;
    cfg.logf = [this](std::string_view f, base::Args a) { journal.Add(base::Sprintfv(f, a)); };
    cfg.store = store;
    cfg.facility = &facility;
    cfg.desktop = &desk;
    cfg.args = std::move(args);
    cfg.exe_path = GUI_TEST_CHILD;
    cfg.connect = [this]() -> base::Result<safesocket::ConnPtr> {
      journal.Add("<connect attempt>");
      if (connectFails) return base::Error("connect: the daemon is not there");
      return safesocket::Connect({socket, 0, false});
    };
    cfg.exit = [this](int code) { exitCode = code; };
    cfg.fifo.dir = (fifoDir_.path() / "").string();
    cfg.fifo.log = [this](const std::string& line) { journal.Add(line); };
    cfg.handle_signals = signals;
    extra = cfg.extraTrayEvents;
    socketStates = cfg.socketConnectedChan;
    app = std::make_unique<App>(std::move(cfg));
    ASSERT_FALSE(app->Subscribe(kNotificationTopic, [this](const AppEventNotify& ev) {
      auto json = base::Marshal(ev);
      journal.Add("publish " + (json.ok() ? *json : json.error().Text()));
    }));
    runner_ = std::thread([this] { startErr = app->Start(); });
  }

  // Waits until the controller runs with the daemon's state and, when the
  // daemon runs, its network map.
  void WaitRunning(std::string_view state = "Running") {
    ASSERT_GE(journal.WaitFor("\"SocketConnected\":true"), 0) << journal.All();
    ASSERT_GE(journal.WaitFor(base::Sprintf("\"State\":%d", int(StateNamed(state)))), 0)
        << journal.All();
    if (state == "Running") {
      ASSERT_GE(journal.WaitFor("\"NetMap\":{"), 0) << journal.All();
    }
  }
  static ipn::State StateNamed(std::string_view name) {
    for (int s = 0; s < 8; s++) {
      if (ipn::ToString(ipn::State(s)) == name) return ipn::State(s);
    }
    ADD_FAILURE() << "no state " << name;
    return {};
  }

  void Send(TrayEvent ev) { ASSERT_FALSE(extra.Send(base::Background(), std::move(ev))); }

  // Waits for the controller to end; false when it did not within 20 s.
  bool WaitExit() {
    for (int i = 0; i < 2000 && exitCode < 0; i++) std::this_thread::sleep_for(10ms);
    if (exitCode < 0) return false;
    if (runner_.joinable()) runner_.join();
    return true;
  }
  // Ends a controller still running the way the tray's Exit does.
  void Stop() {
    if (runner_.joinable()) {
      if (exitCode < 0) {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
        if (extra.Send(ctx, TrayEvent{.ExitSet = true}) || !WaitExit()) facility.Quit();
        cancel();
      }
      if (runner_.joinable()) runner_.join();
    }
    app.reset();
  }

  std::string DevdLog() { return devd ? devd->log.All() : ""; }

  TempDir home_;
  TempDir fifoDir_;
  std::unique_ptr<Devd> devd;
  std::string socket;
  std::atomic<bool> connectFails{false};
  std::shared_ptr<tray::MemoryBridge> bridge = std::make_shared<tray::MemoryBridge>();
  tray::Facility facility{bridge};
  desktop::Recorder desk;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  Journal journal;
  std::unique_ptr<App> app;
  base::Chan<TrayEvent> extra{1};
  base::Chan<bool> socketStates{1};
  std::atomic<int> exitCode{-1};
  base::Error startErr;

 private:
  std::thread runner_;
};

TEST_F(AppTest, FirstRunStartCarriesTheFirstRunPreferences) {
  StartDevd();
  Launch();
  WaitRunning();
  std::vector<std::string> starts = Commands(DevdLog(), "Start");
  ASSERT_EQ(starts.size(), 1u) << DevdLog();
  EXPECT_EQ(starts[0], "Start " + FirstRunPrefs().Pretty());
  // The daemon's answer became the controller's preferences and was saved.
  EXPECT_GE(journal.Find("notifications Prefs: Prefs{"), 0);
  auto saved = store->ReadState(kPrefsKey);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(ipn::PrefsFromBytes(*saved).first.Equals(*app->PrefsForTest()));
}

TEST_F(AppTest, AnEditThatChangesNothingIsNeitherSavedPublishedNorSent) {
  StartDevd();
  Launch();
  WaitRunning();
  // A first edit is the barrier: the daemon answers it with its preferences
  // alone (the setting changes no network map) on the one connection, after
  // everything it sent before, so once that answer is handled (and
  // published), nothing of the start-up is on its way.
  size_t barrier = journal.Size();
  ipn::MaskedPrefs noDNS;
  noDNS.Prefs.CorpDNS = false;
  noDNS.CorpDNSSet = true;
  Send({.MaskedPrefs = noDNS});
  int answer = journal.WaitForAll({"notifications Prefs: ", "dns=false"}, barrier);
  ASSERT_GE(answer, 0) << journal.All();
  ASSERT_GE(journal.WaitFor("publish ", answer), 0);
  int writes = store->writes;
  size_t mark = journal.Size();
  size_t sets = Commands(DevdLog(), "SetPrefs").size();

  ipn::MaskedPrefs same;
  same.Prefs.WantRunning = true;  // already on
  same.WantRunningSet = true;
  Send({.MaskedPrefs = same});
  Send({.MaskedPrefs = Shields(true)});  // a real edit after it shows that it was handled

  ASSERT_GE(journal.WaitFor("update prefs pretty: ", mark), 0);
  ASSERT_TRUE(Eventually([&] { return Commands(DevdLog(), "SetPrefs").size() > sets; }));
  ASSERT_GE(journal.WaitFor("publish ", mark), 0);
  std::vector<std::string> after = Commands(DevdLog(), "SetPrefs");
  EXPECT_NE(after[sets].find("shields=true"), std::string::npos)
      << "the first command after the no-op edit: " << after[sets];
  // Exactly one save and one edit line: the real edit's (the daemon's answer
  // to it brings the same preferences, which are not saved again).
  EXPECT_EQ(store->writes - writes, 1);
  int edit = journal.Find("update prefs pretty: ", mark);
  EXPECT_EQ(journal.Find("update prefs pretty: ", edit + 1), -1) << journal.All();
  // The first publication is the edit's own (the daemon hears of it after).
  int pub = journal.Find("publish ", mark);
  EXPECT_NE(journal.Lines()[pub].find("\"ShieldsUp\":true"), std::string::npos)
      << journal.Lines()[pub];
}

TEST_F(AppTest, TwoQuickEditsReachTheDaemonInOrder) {
  StartDevd();
  Launch();
  WaitRunning();
  size_t sets = Commands(DevdLog(), "SetPrefs").size();
  Send({.MaskedPrefs = Shields(true)});
  ipn::MaskedPrefs second = Shields(false);
  second.Prefs.RouteAll = false;
  second.RouteAllSet = true;
  Send({.MaskedPrefs = second});

  for (int i = 0; i < 2000 && Commands(DevdLog(), "SetPrefs").size() < sets + 2; i++) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> got = Commands(DevdLog(), "SetPrefs");
  ASSERT_EQ(got.size(), sets + 2) << DevdLog();
  EXPECT_NE(got[sets].find("shields=true"), std::string::npos) << got[sets];
  EXPECT_EQ(got[sets + 1].find("shields=true"), std::string::npos) << got[sets + 1];
  EXPECT_NE(got[sets + 1].find("ra=false"), std::string::npos) << got[sets + 1];
  // The daemon's echoes settle on the later edit.
  for (int i = 0; i < 2000; i++) {
    auto p = app->PrefsForTest();
    if (p && !p->ShieldsUp && !p->RouteAll) break;
    std::this_thread::sleep_for(10ms);
  }
  auto p = app->PrefsForTest();
  EXPECT_FALSE(p->ShieldsUp);
  EXPECT_FALSE(p->RouteAll);
}

TEST_F(AppTest, TheLogInPageOpensOnlyAfterALogInRequest) {
  StartDevd("office");
  Launch();
  WaitRunning("NeedsLogin");
  // Another front end asks for a log-in: its page address reaches this one too.
  auto other = FrontEnd::Dial(socket);
  ASSERT_TRUE(other);
  other->bc().StartLoginInteractive();
  int first = journal.WaitFor("\"BrowseToURL\":\"http");
  ASSERT_GE(first, 0) << journal.All();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(desk.OpenedURLs().empty());

  Send({.Login = true});
  int second = journal.WaitFor("\"BrowseToURL\":\"http", first + 1);
  ASSERT_GE(second, 0) << journal.All();
  for (int i = 0; i < 500 && desk.OpenedURLs().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(desk.OpenedURLs().size(), 1u);
  EXPECT_NE(journal.Lines()[second].find(desk.OpenedURLs()[0]), std::string::npos);

  // The next address, again not asked for here, is not opened.
  other->bc().StartLoginInteractive();
  ASSERT_GE(journal.WaitFor("\"BrowseToURL\":\"http", second + 1), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(desk.OpenedURLs().size(), 1u);
}

// A daemon error that is not about versions ends the program after its dialog.
TEST_F(AppTest, AnErrorMessageEndsTheProgramAfterItsDialog) {
  StartDevd("home", [](auto& o) { o.faults.error_message = "the engine broke"; });
  Launch();
  ASSERT_TRUE(WaitExit()) << journal.All();
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(startErr);
  std::vector<desktop::Dialog> dialogs = desk.Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, lang::Text("Error"));
  EXPECT_EQ(dialogs[0].text, "the engine broke");
  EXPECT_EQ(dialogs[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(dialogs[0].icon, desktop::DialogIcon::kStop);
  EXPECT_TRUE(desk.OpenedURLs().empty());
  EXPECT_EQ(bridge->QuitCalls(), 1);
}

TEST_F(AppTest, VersionSkewShowsTheMismatchDialogAndOpensTheWebSite) {
  StartDevd("home", [](auto& o) { o.faults.version = "0.9.0-skew"; });
  Launch();
  ASSERT_TRUE(WaitExit()) << journal.All();
  EXPECT_EQ(exitCode, 0);
  std::vector<desktop::Dialog> dialogs = desk.Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "版本不匹配");
  EXPECT_TRUE(dialogs[0].text.starts_with("当前程序不符合预期的版本号，请重新重新安装\n\n"))
      << dialogs[0].text;
  EXPECT_NE(dialogs[0].text.find("0.9.0-skew"), std::string::npos) << dialogs[0].text;
  EXPECT_EQ(dialogs[0].text.find("Version mismatch! "), std::string::npos) << dialogs[0].text;
  EXPECT_EQ(dialogs[0].icon, desktop::DialogIcon::kStop);
  EXPECT_EQ(desk.OpenedURLs(), std::vector<std::string>{std::string(buildcfg::kWebSiteURL)});
}

TEST_F(AppTest, ExitWithAnEditAppliesTheEditThenQuits) {
  StartDevd();
  Launch();
  WaitRunning();
  TrayEvent ev{.MaskedPrefs = Shields(true)};
  ev.ExitSet = true;
  Send(ev);
  ASSERT_TRUE(WaitExit()) << journal.All();
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(desk.Dialogs().empty());
  // Saved, published and sent before the end.
  auto saved = store->ReadState(kPrefsKey);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(ipn::PrefsFromBytes(*saved).first.ShieldsUp);
  EXPECT_GE(journal.Find("\"ShieldsUp\":true"), 0);
  ASSERT_TRUE(devd->log.WaitFor("shields=true"));
  std::vector<std::string> sets = Commands(DevdLog(), "SetPrefs");
  ASSERT_FALSE(sets.empty());
  EXPECT_NE(sets.back().find("shields=true"), std::string::npos);
  int edit = journal.Find("update prefs pretty: ");
  int exit = journal.Find("app exit");
  EXPECT_GE(edit, 0);
  EXPECT_GT(exit, edit);
}

TEST_F(AppTest, AStartAtLoginLaunchKeepsTheWindowClosed) {
  StartDevd();
  Launch({"larkmesh-gui", "-startup"});
  WaitRunning();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(journal.Find("gui exited"), -1) << "a window process ran";
  Send({.OpenGUI = true});
  EXPECT_GE(journal.WaitFor("gui exited"), 0) << journal.All();
}

TEST_F(AppTest, ALaunchByTheUserOpensTheWindow) {
  StartDevd();
  Launch({"larkmesh-gui"});
  EXPECT_GE(journal.WaitFor("gui exited"), 0) << journal.All();
}

// The controller's threads keep to their stated budget however often the
// window is asked for, and are all joined once it has quit.
TEST_F(AppTest, TheControllerKeepsToItsThreadBudget) {
  const std::initializer_list<std::string_view> controller = {"lm-send", "lm-backend",
                                                              "lm-signals", "lm-instance"};
  const std::initializer_list<std::string_view> window = {"lm-window", "lm-window-wait",
                                                          "lm-rpc-reaper", "lm-rpc-call"};
  StartDevd();
  Launch({"larkmesh-gui", "-startup"}, /*signals=*/true);
  WaitRunning();
  EXPECT_EQ(testutil::ThreadsNamed(controller), kControllerThreads);
  EXPECT_EQ(testutil::ThreadsNamed(window), 0);

  // (A thread the window's run starts bears its name for a moment, so the
  // window threads are counted together.)
  int most = 0;
  for (int i = 0; i < 20; i++) {
    Send({.OpenGUI = true});
    most = std::max(most, testutil::ThreadsNamed(window));
  }
  ASSERT_GE(journal.WaitFor("gui exited"), 0) << journal.All();
  for (int i = 0; i < 50; i++) {
    most = std::max(most, testutil::ThreadsNamed(window));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most, kWindowThreads);
  EXPECT_EQ(testutil::ThreadsNamed(controller), kControllerThreads);

  Stop();
  EXPECT_EQ(testutil::ThreadsNamed(controller), 0);
  EXPECT_EQ(testutil::ThreadsNamed(window), 0);
}

// Exit from the tray and a hang-up signal end the program the same way: the
// run stops, the instance channel goes, the tray quits once, status 0.
class QuitTest : public AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitTest, HangUpQuitsLikeExit) {
  const bool hangup = GetParam();
  StartDevd();
  Launch({"larkmesh-gui", "-startup"}, /*signals=*/true);
  WaitRunning();
  ASSERT_FALSE(fs::is_empty(fifoDir_.path())) << "no instance channel";
  if (hangup) {
    ASSERT_EQ(::raise(SIGHUP), 0);
  } else {
    const std::vector<tray::MemoryBridge::Item> menu = bridge->Menu();
    uint32_t id = 0;
    for (const auto& it : menu) {
      if (!it.separator && it.title == lang::Text("Exit")) id = it.id;
    }
    ASSERT_NE(id, 0u) << "no Exit item";
    // The item's listener may not wait yet: click until the event is taken.
    for (int i = 0; i < 1000 && journal.Find("onTrayEvent") < 0; i++) {
      bridge->Click(id);
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(WaitExit()) << journal.All();
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(startErr);
  EXPECT_TRUE(desk.Dialogs().empty());
  EXPECT_EQ(bridge->QuitCalls(), 1);
  EXPECT_GE(journal.Find("app exit"), 0);
  EXPECT_EQ(journal.Find("Received signal 1") >= 0, hangup) << journal.All();
  EXPECT_TRUE(fs::is_empty(fifoDir_.path())) << "the instance channel is left behind";
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HangUp" : "Exit"; });

// ---- the daemon connection ----

TEST(Backoff, DelaysGrowToFiveSecondsWithJitter) {
  struct Case {
    int n;
    int64_t base_ms;
  };
  for (Case c : {Case{1, 10}, {2, 40}, {3, 90}, {10, 1000}, {22, 4840}, {23, 5000}, {1000, 5000}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(BackoffDelay(c.n, 0.0).count(), c.base_ms / 2);
    EXPECT_EQ(BackoffDelay(c.n, 0.5).count(), c.base_ms);
    EXPECT_LE(BackoffDelay(c.n, 0.999999).count(), c.base_ms * 3 / 2);
    EXPECT_GE(BackoffDelay(c.n, 0.999999).count(), c.base_ms * 3 / 2 - 1);
  }
}

// The "[v1] backoff" waits logged after index `from`, in milliseconds.
std::vector<int> Backoffs(const Journal& j, size_t from = 0) {
  std::vector<int> out;
  std::vector<std::string> lines = j.Lines();
  for (size_t i = from; i < lines.size(); i++) {
    constexpr std::string_view kTag = "runBackendClientBackoff: [v1] backoff: ";
    size_t at = lines[i].find(kTag);
    if (at != std::string::npos) out.push_back(std::atoi(lines[i].c_str() + at + kTag.size()));
  }
  return out;
}

// The daemon is down at first, comes up, then restarts: the waits grow while
// it is down, a restart reconnects at once with the current preferences, and
// the first failure after a good connection waits 5 to 15 ms.
TEST_F(AppTest, TheConnectionBacksOffReconnectsAndStartsAgain) {
  StartDevd();
  connectFails = true;
  Launch();
  // Six failed attempts: waits of about 10, 40, 90, 160, 250, 360 ms.
  for (int i = 0; i < 2000 && Backoffs(journal).size() < 6; i++) std::this_thread::sleep_for(5ms);
  std::vector<int> waits = Backoffs(journal);
  ASSERT_GE(waits.size(), 6u) << journal.All();
  for (int n = 1; n <= 6; n++) {
    SCOPED_TRACE(n);
    EXPECT_GE(waits[n - 1], BackoffDelay(n, 0.0).count());
    EXPECT_LE(waits[n - 1], BackoffDelay(n, 0.999999).count());
  }
  EXPECT_GE(journal.Find("runBackendClient: connect: the daemon is not there"), 0);
  EXPECT_FALSE(app->SocketConnected());
  EXPECT_EQ(journal.Find("\"SocketConnected\":true"), -1);

  connectFails = false;
  WaitRunning();
  Send({.MaskedPrefs = Shields(true)});
  ASSERT_TRUE(devd->log.WaitFor("SetPrefs Prefs{"));
  ipn::Prefs current = *app->PrefsForTest();
  ASSERT_TRUE(current.ShieldsUp);

  // The daemon stops; while it is away every attempt fails.
  size_t mark = journal.Size();
  connectFails = true;
  devd->server->Stop();
  int pumpErr = journal.WaitFor("pump error: ", mark);
  ASSERT_GE(pumpErr, 0) << journal.All();
  EXPECT_NE(journal.Lines()[pumpErr].find("(larkmesh stopped running?)"), std::string::npos)
      << journal.Lines()[pumpErr];
  ASSERT_GE(journal.WaitFor("\"SocketConnected\":false", mark), 0);
  EXPECT_FALSE(app->SocketConnected());
  // The next attempt follows at once; its failure waits 5 to 15 ms.
  int next = journal.WaitFor("<connect attempt>", pumpErr + 1);
  ASSERT_GE(next, 0);
  int wait = journal.WaitFor("[v1] backoff: ", pumpErr + 1);
  ASSERT_GE(wait, 0);
  EXPECT_LT(next, wait) << journal.All();
  std::vector<int> after = Backoffs(journal, pumpErr + 1);
  ASSERT_FALSE(after.empty());
  EXPECT_GE(after[0], 5);
  EXPECT_LE(after[0], 15);

  // Back again: a new Start with the current preferences.
  std::string path = socket;
  std::unique_ptr<Devd> stopped = std::move(devd);  // keeps the socket's directory
  StartDevd("home", [path](auto& o) { o.socket_path = path; });
  mark = journal.Size();
  connectFails = false;
  ASSERT_GE(journal.WaitFor("\"SocketConnected\":true", mark), 0) << journal.All();
  ASSERT_TRUE(devd->log.WaitFor("<- client 1: Start"));
  std::vector<std::string> starts = Commands(DevdLog(), "Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], "Start " + current.Pretty());
  EXPECT_TRUE(app->SocketConnected());
}

TEST_F(AppTest, OnlyTheLatestSocketStateWaits) {
  StartDevd();
  connectFails = true;
  AppConfig cfg;
  cfg.store = store;
  cfg.facility = &facility;
  cfg.desktop = &desk;
  base::Chan<bool> states = cfg.socketConnectedChan;
  App idle(std::move(cfg));  // never started: nobody takes from the queue
  idle.notifySocketConnected(true);
  idle.notifySocketConnected(false);
  EXPECT_FALSE(idle.SocketConnected());
  base::Result<bool> v = states.TryRecv();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(*v);
  EXPECT_FALSE(states.TryRecv().ok());
  idle.notifySocketConnected(true);
  EXPECT_TRUE(idle.SocketConnected());
  v = states.TryRecv();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(*v);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
