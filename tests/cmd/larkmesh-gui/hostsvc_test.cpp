/*
 * Drives App::launchGUI with the test child as its window process and checks, through the child's
 * standard error and the app's log, what reaches the window. It covers the first notification as a
 * full snapshot, no second snapshot on a repeated Start, and no private keys. It also covers a
 * bounded queue that holds the publisher back, one window per trigger with later triggers turned
 * into focus requests, and no slot kept after a failed start. Each test picks the child's
 * behaviour through LM_TEST_GUI_MODE, which the child inherits from this process. The child's
 * stderr is the write end of a pipe the fixture owns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "cmd/larkmesh-gui/app.h"
#include "testutil/pipe.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A controller with in-memory parts whose window process is the test child.
class HostSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after this process's id, so test binaries running side by side get
    // separate homes; HOME and XDG_CONFIG_HOME are set in this process's environment so the app
    // under test works inside it.
    home_ = fs::temp_directory_path() / ("hostsvc-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // The write end becomes the child's stderr through gui_stderr_fd and the read end stays here;
    // O_CLOEXEC closes both in any program exec'd without being handed them.
    ASSERT_EQ(::pipe2(err_, O_CLOEXEC), 0);
    bridge_ = std::make_shared<tray::MemoryBridge>();
    facility_ = std::make_unique<tray::Facility>(bridge_, nullptr);
    auto store = ipn::store::New({}, "mem:test");
    ASSERT_TRUE(store.ok());
    AppConfig cfg;
    // Collected under mu_ because the app may log from other threads, such as those running
    // launchGUI through std::async in several tests.
    cfg.logf = [this](std::string_view f, base::Args a) {
      std::lock_guard lock(mu_);
      lines_.push_back(base::Sprintfv(f, a));
    };
    cfg.store = *store;
    cfg.facility = facility_.get();
    cfg.desktop = &desktop_;
    cfg.exe_path = GUI_TEST_CHILD;
    cfg.gui_stderr_fd = err_[1];
    cfg.handle_signals = false;
    app_ = std::make_unique<App>(std::move(cfg));
  }
  void TearDown() override {
    // The App is destroyed first, so it is done with its window and with gui_stderr_fd before the
    // pipe is closed and the home removed.
    app_.reset();
    ::close(err_[0]);
    // err_[1] is -1 once ChildOutput has closed it, so it is never closed twice.
    if (err_[1] >= 0) ::close(err_[1]);
    fs::remove_all(home_);
    ::unsetenv("LM_TEST_GUI_MODE");
  }

  // The child's lines, once it has finished.
  std::string ChildOutput() {
    ::close(err_[1]);
    // Closing the write end above is what lets read reach EOF. Only the child, and any process it
    // left behind as in late mode, then holds it, so the loop ends when all of them have exited.
    // -1 tells TearDown the end is gone.
    err_[1] = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_[0], buf, sizeof buf)) > 0) seen_.append(buf, n);
    // Returns all the output read so far, including what WaitForChild already consumed.
    return seen_;
  }
  // ReadUntil reads into seen_, the buffer ChildOutput appends to, so a line consumed while
  // waiting is still in the final output.
  bool WaitForChild(std::string_view text) { return testutil::ReadUntil(err_[0], seen_, text); }
  std::string seen_;
  bool Logged(std::string_view line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  void Publish(const AppEventNotify& ev) {
    // PublishLocked is reached through RunAtLocked, which lets the test publish from its own
    // threads while launchGUI runs on another.
    app_->RunAtLocked([&] { app_->PublishLocked(ev); });
  }

  fs::path home_;
  int err_[2] = {-1, -1};
  std::shared_ptr<tray::MemoryBridge> bridge_;
  std::unique_ptr<tray::Facility> facility_;
  desktop::Recorder desktop_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(HostSvcTest, FirstNotificationIsTheFullSnapshot) {
  ::setenv("LM_TEST_GUI_MODE", "snapshot", 1);
  // launchGUI returns only once the child has exited, so the output is complete and the pid slot
  // is back to 0. The first WatchNotifications reply carries the whole state: this build's version
  // and the defaults of a fresh store.
  EXPECT_FALSE(app_->launchGUI(base::Background()));
  std::string out = ChildOutput();
  EXPECT_NE(out.find("start {}\n"), std::string::npos) << out;
  size_t at = out.find("notify {");
  ASSERT_NE(at, std::string::npos) << out;
  std::string snap = out.substr(at);
  EXPECT_NE(snap.find("\"Version\":\"" + std::string(version::Long()) + "\""), std::string::npos)
      << snap;
  EXPECT_NE(snap.find("\"State\":null"), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"SocketConnected\":false"), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"AutoStartup\":false"), std::string::npos) << snap;
  EXPECT_TRUE(Logged("gui exited"));
  EXPECT_EQ(app_->GuiPidForTest(), 0u);
}

TEST_F(HostSvcTest, StartReadAfterTheWindowEndedLeavesNoSubscriber) {
  // The window's Start request arrives when the window has been reaped and
  // its service cleaned up: it must not subscribe the service again, since
  // the service is freed once launchGUI returns. A subscription left behind
  // would take the next publication into freed memory, which the address
  // sanitizer's build reports (and any build may crash on).
  ::setenv("LM_TEST_GUI_MODE", "late", 1);
  EXPECT_FALSE(app_->launchGUI(base::Background()));
  // ChildOutput returns only when the forked process has also exited, since it holds the same
  // stderr; its line therefore proves the Start was written after the window was reaped.
  EXPECT_NE(ChildOutput().find("late start sent\n"), std::string::npos)
      << "the request did not come after the window ended: " << seen_;
  AppEventNotify ev;
  ev.SocketConnected = true;
  // Publications made after launchGUI returned would reach any subscriber the late Start had left
  // behind.
  Publish(ev);
  Publish(ev);
  EXPECT_TRUE(Logged("gui exited"));
}

TEST_F(HostSvcTest, SecondStartQueuesNoSecondSnapshot) {
  ::setenv("LM_TEST_GUI_MODE", "restart", 1);
  auto done = std::async(std::launch::async, [&] { return app_->launchGUI(base::Background()); });
  // Publish once the child has subscribed (its snapshot is then queued).
  AppEventNotify ev;
  ev.SocketConnected = true;
  // The first Start has answered, so its snapshot is queued before this publication; the second
  // Start follows and must not queue another.
  ASSERT_TRUE(WaitForChild("start {}\n"));
  Publish(ev);
  EXPECT_FALSE(done.get());
  std::string out = ChildOutput();
  size_t first = out.find("notify {");
  size_t second = out.find("notify {", first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("\"Version\":\"" + std::string(version::Long())), std::string::npos);
  // The second notify must be this publication: an empty Version shows it is not a snapshot,
  // because snapshots carry version::Long().
  std::string later = out.substr(second);
  EXPECT_NE(later.find("\"Version\":\"\""), std::string::npos) << later;  // not a snapshot
  EXPECT_NE(later.find("\"SocketConnected\":true"), std::string::npos) << later;
}

TEST_F(HostSvcTest, NotificationsReachTheWindowWithoutThePrivateKeys) {
  ::setenv("LM_TEST_GUI_MODE", "restart", 1);
  auto done = std::async(std::launch::async, [&] { return app_->launchGUI(base::Background()); });
  AppEventNotify ev;
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Persist.emplace();
  prefs.Persist->LegacyFrontendPrivateMachineKey = types::key::MachinePrivate::Generate();
  prefs.Persist->PrivateNodeKey = types::key::NodePrivate::Generate();
  prefs.Persist->OldPrivateNodeKey = types::key::NodePrivate::Generate();
  prefs.Persist->LoginName = "jing@example.com";
  // Each key's text without its first eight characters, so the search looks only for the key part
  // of the text.
  std::vector<std::string> secrets = {
      prefs.Persist->LegacyFrontendPrivateMachineKey.MarshalText().substr(8),
      prefs.Persist->PrivateNodeKey.MarshalText().substr(8),
      prefs.Persist->OldPrivateNodeKey.MarshalText().substr(8)};
  ev.Notify.Prefs = prefs;
  ASSERT_TRUE(WaitForChild("start {}\n"));  // subscribed: Start has answered
  Publish(ev);
  EXPECT_FALSE(done.get());
  std::string out = ChildOutput();
  // LoginName arriving shows the prefs did reach the window, so the missing keys are not simply
  // missing prefs.
  EXPECT_NE(out.find("\"LoginName\":\"jing@example.com\""), std::string::npos) << out;
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s;
}

TEST_F(HostSvcTest, FullQueueHoldsThePublisherUntilTheWindowEnds) {
  ::setenv("LM_TEST_GUI_MODE", "idle", 1);
  auto done = std::async(std::launch::async, [&] { return app_->launchGUI(base::Background()); });
  ASSERT_TRUE(WaitForChild("start {}\n"));  // Start has run: the snapshot takes one place
  std::atomic<int> published{0};
  // In idle mode the child never fetches, so each Publish blocks once the queue is full; the
  // counter shows how far the publisher got.
  std::thread publisher([&] {
    AppEventNotify ev;
    ev.SocketConnected = true;
    for (int i = 0; i < 500; i++) {
      Publish(ev);
      published++;
    }
  });
  // Waits up to 3 s (300 × 10 ms) for 499 publications, then 200 ms more to show the 500th stays
  // blocked. Together with the snapshot, that is 500 queued items.
  for (int i = 0; i < 300 && published < 499; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(published.load(), 499) << "the 500th publication must wait for room";
  uint32_t pid = app_->GuiPidForTest();
  ASSERT_NE(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGTERM);  // the window ends
  // Killing the child ends the window; the blocked Publish then returns, so join does not hang.
  publisher.join();
  EXPECT_EQ(published.load(), 500);
  // launchGUI reports no error even though the child ended by a signal.
  EXPECT_FALSE(done.get());
}

TEST_F(HostSvcTest, TwoTriggersStartOneWindowAndTheSecondFocusesIt) {
  ::setenv("LM_TEST_GUI_MODE", "focus", 1);
  auto first = std::async(std::launch::async, [&] { return app_->launchGUI(base::Background()); });
  // Generous bounds: a sanitized child on a loaded machine starts slowly.
  for (int i = 0; i < 2000 && app_->GuiPidForTest() == 0; i++) std::this_thread::sleep_for(10ms);
  // Up to 20 s (2000 × 10 ms) for the first launch to have a window pid.
  uint32_t pid = app_->GuiPidForTest();
  ASSERT_NE(pid, 0u);
  // Until the window watches, a focus request is logged and dropped.
  for (int i = 0; i < 400; i++) {
    EXPECT_FALSE(app_->launchGUI(base::Background()));  // returns at once: it only focuses
    EXPECT_EQ(app_->GuiPidForTest(), pid);
    // Once the child has received the focus event it exits and the first launch completes; retries
    // stop after at most 400 × 50 ms = 20 s.
    if (first.wait_for(50ms) == std::future_status::ready) break;
  }
  EXPECT_FALSE(first.get());
  std::string out = ChildOutput();
  EXPECT_NE(out.find("control {\"Focus\":true,\"Invoked\":null}"), std::string::npos) << out;
  // No token was passed to launchGUI and none is set in this process, so the child sees it unset.
  EXPECT_NE(out.find("env-token (unset)\n"), std::string::npos) << out;
  EXPECT_EQ(app_->GuiPidForTest(), 0u);

  // The next trigger starts a new window, again with a full snapshot first.
  ASSERT_EQ(::pipe2(err_, O_CLOEXEC), 0);
  ::setenv("LM_TEST_GUI_MODE", "snapshot", 1);
  // ChildOutput closed the old write end, so a new pair is made for TearDown. This launch
  // succeeding shows the slot was freed when the focused window ended.
  EXPECT_FALSE(app_->launchGUI(base::Background()));
}

TEST_F(HostSvcTest, ActivationTokensReachTheWindowProcess) {
  ::setenv("LM_TEST_GUI_MODE", "focus", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", "stale", 1);  // this process's own is not handed on
  // The token given to launchGUI reaches the child's environment instead of the stale value this
  // process carries.
  auto first = std::async(std::launch::async,
                          [&] { return app_->launchGUI(base::Background(), "start_TIME1"); });
  for (int i = 0; i < 2000 && app_->GuiPidForTest() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_NE(app_->GuiPidForTest(), 0u);
  // The running window is asked forward with the next launch's token.
  for (int i = 0; i < 400; i++) {
    // Each focusing launch carries its own token into the control event the running window
    // receives.
    EXPECT_FALSE(app_->launchGUI(base::Background(), "again_TIME2"));
    if (first.wait_for(50ms) == std::future_status::ready) break;
  }
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  EXPECT_FALSE(first.get());
  std::string out = ChildOutput();
  EXPECT_NE(out.find("env-token start_TIME1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(control {"Focus":true,"Invoked":null,"ActivationToken":"again_TIME2"})"),
            std::string::npos)
      << out;

}

TEST_F(HostSvcTest, MissingExecutableReleasesTheSlot) {
  // The fixture's App is destroyed before a new one takes facility_ and desktop_, so the two never
  // run side by side.
  app_.reset();
  AppConfig cfg;
  auto store = ipn::store::New({}, "mem:x");
  cfg.store = *store;
  cfg.facility = facility_.get();
  cfg.desktop = &desktop_;
  cfg.exe_path = "/nonexistent/larkmesh-gui";
  cfg.handle_signals = false;
  app_ = std::make_unique<App>(std::move(cfg));
  EXPECT_TRUE(app_->launchGUI(base::Background()));
  // The second launch fails the same way rather than being turned into a focus request, and the
  // pid is 0. Together these show the failed start left the slot free.
  EXPECT_TRUE(app_->launchGUI(base::Background())) << "a failed start must not keep the slot";
  EXPECT_EQ(app_->GuiPidForTest(), 0u);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
