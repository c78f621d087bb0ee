// Desktop services on a virtual desktop: a notification reaches the
// notification service, the clipboard is read back by another program, dialogs
// appear and are answered with the keyboard. One session per test program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/desktop.h"
#include "desktop_session/desktop_session.h"

namespace lm::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_session::DesktopSession;
using desktop_session::Exec;

DesktopSession* session = nullptr;

struct SessionEnv : ::testing::Environment {
  void SetUp() override {
    session = new DesktopSession({.notifications = true});
    base::Error err = session->Start();
    ASSERT_FALSE(err) << "the virtual desktop did not start: " << err.Text();
    err = InitUI();
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override {
    delete session;
    session = nullptr;
  }
};
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new SessionEnv);

std::string Shot(const std::string& name) {
  std::string path = std::string(LM_SCREENSHOT_DIR) + "/" + name + ".png";
  base::Error err = session->Screenshot(path);
  EXPECT_FALSE(err) << err.Text();
  return path;
}

// Runs work on a thread of its own while this (the main) thread runs the user
// interface loop; the loop ends when work returns.
template <class F>
void WithUILoop(F work) {
  std::thread t;
  RunUILoop([&] {
    t = std::thread([&] {
      work();
      QuitUILoop();
    });
  });
  t.join();
}

// The X window whose title matches, once it is mapped.
std::string WaitForWindow(const std::string& title) {
  for (int i = 0; i < 200; i++) {
    auto r = Exec({"xdotool", "search", "--onlyvisible", "--name", title});
    if (r.ok() && r->status == 0 && !r->out.empty()) return r->out.substr(0, r->out.find('\n'));
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no window titled " << title << " appeared";
  return "";
}

void Keys(const std::string& window, const std::vector<std::string>& keys) {
  // Without a window manager nothing gives the dialog the keyboard focus.
  auto f = Exec({"xdotool", "windowfocus", "--sync", window});
  ASSERT_TRUE(f.ok() && f->status == 0) << (f.ok() ? f->err : f.error().Text());
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers", "--delay", "100"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto k = Exec(argv);
  ASSERT_TRUE(k.ok() && k->status == 0) << (k.ok() ? k->err : k.error().Text());
}

TEST(DesktopUIThread, CallsRunOnTheUIThreadInOrder) {
  ASSERT_TRUE(OnUIThread());
  // On the user interface thread a call runs at once, loop or not.
  bool ran = false;
  EXPECT_TRUE(RunOnUI([&] { ran = true; }));
  EXPECT_TRUE(ran);

  // Calls from other threads made before the loop runs wait for it.
  const std::thread::id ui = std::this_thread::get_id();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> wrongThread{0};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&, i] {
      started++;
      for (int j = 0; j < 25; j++) {
        EXPECT_FALSE(OnUIThread());
        EXPECT_TRUE(RunOnUI([&] {
          if (std::this_thread::get_id() != ui) wrongThread++;
          std::lock_guard lock(mu);
          order.push_back(i * 100 + j);
        }));
      }
    });
  }
  while (started < 4) std::this_thread::sleep_for(1ms);
  std::thread quitter([&] {
    for (auto& c : callers) c.join();
    QuitUILoop();
  });
  RunUILoop();
  quitter.join();
  EXPECT_EQ(wrongThread, 0);
  ASSERT_EQ(order.size(), 100u);
  // Each caller's calls ran in the order it made them.
  for (int i = 0; i < 4; i++) {
    int last = -1;
    for (int v : order) {
      if (v / 100 != i) continue;
      EXPECT_GT(v % 100, last);
      last = v % 100;
    }
    EXPECT_EQ(last, 24);
  }
}

TEST(DesktopUIThread, CallsWaitingWhenTheLoopEndsAreDropped) {
  std::atomic<bool> blocked{false};
  std::atomic<int> result{-1};
  std::thread caller;
  WithUILoop([&] {
    // Keep the loop busy so that the next call is still queued when it ends.
    std::thread blocker([&] {
      RunOnUI([&] {
        blocked = true;
        QuitUILoop();
        std::this_thread::sleep_for(200ms);
      });
    });
    while (!blocked) std::this_thread::sleep_for(1ms);
    caller = std::thread([&] { result = RunOnUI([] { ADD_FAILURE() << "ran after the end"; }); });
    blocker.join();
  });
  caller.join();
  EXPECT_EQ(result, 0);
  // With no loop running any more, calls from other threads are refused.
  std::thread late([&] { result = RunOnUI([] {}); });
  late.join();
  EXPECT_EQ(result, 0);
}

TEST(DesktopServices, NotificationReachesTheService) {
  auto d = NewDesktop();
  const std::string text = "Copy <b>&</b> 100.64.0.5 复制IP地址";
  ASSERT_FALSE(d->Notify("Larkmesh 通知", text));
  int shown = 0;
  for (int i = 0; i < 100 && shown == 0; i++) {
    auto r = Exec({"dunstctl", "count", "displayed"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    shown = std::atoi(r->out.c_str());
    if (shown == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(shown, 1);
  Shot("desktop-notification");
  // The history keeps what the service received. It reads markup, so the text
  // must have arrived escaped to be shown as it is.
  ASSERT_TRUE(Exec({"dunstctl", "close-all"}).ok());
  std::string history;
  for (int i = 0; i < 50; i++) {
    auto h = Exec({"dunstctl", "history"});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    history = h->out;
    if (history.find("Larkmesh 通知") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(history.find("\"data\" : \"Larkmesh 通知\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"data\" : \"Copy &lt;b&gt;&amp;&lt;/b&gt; 100.64.0.5 复制IP地址\""),
            std::string::npos)
      << history;
}

TEST(DesktopServices, ClipboardIsReadBackByteExact) {
  auto d = NewDesktop();
  const std::string texts[] = {"100.64.0.5", "fd7a:115c:a1e0::5\n中文 \"q\" $HOME\t`x`\n"};
  WithUILoop([&] {
    for (const std::string& text : texts) {
      ASSERT_FALSE(d->SetClipboard(text));
      // Read after the call returned: the text stays on the clipboard.
      auto r = Exec({"xclip", "-o", "-selection", "clipboard"}, {}, 10s);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->status, 0) << r->err;
      EXPECT_EQ(r->out, text);
    }
  });
}

TEST(DesktopServices, QuestionDialogAnsweredYes) {
  auto d = NewDesktop();
  base::Result<bool> answer = base::Error("not asked");
  WithUILoop([&] {
    std::thread user([&] {
      std::string w = WaitForWindow("^Run exit node\\?$");
      if (w.empty()) return;
      Shot("desktop-question-dialog");
      // "No" has the focus; move to "Yes" and press it.
      Keys(w, {"Right", "Return"});
    });
    answer = QuestionDialog(*d, "Run exit node?", "您确定要将本机作为出口节点运行吗?");
    user.join();
  });
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_TRUE(*answer);
}

TEST(DesktopServices, DialogDefaultAndDismiss) {
  auto d = NewDesktop();
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  };
  const Case cases[] = {{{"Return"}, "Later"}, {{"Escape"}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0]);
    base::Result<std::string> answer = base::Error("not asked");
    WithUILoop([&] {
      std::thread user([&] {
        std::string w = WaitForWindow("^Update$");
        if (!w.empty()) Keys(w, c.keys);
      });
      answer = d->ShowDialog(
          {"Update", "Install now?", {"Later", "Now"}, "Later", DialogIcon::kCaution});
      user.join();
    });
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    EXPECT_EQ(*answer, c.want);
  }
}

TEST(DesktopServices, ErrorDialogBeforeAnyLoopRuns) {
  // The entry's early errors: on the main thread, no main loop running.
  auto d = NewDesktop();
  std::atomic<bool> seen{false};
  std::thread user([&] {
    std::string w = WaitForWindow("^发生错误$");
    if (w.empty()) return;
    seen = true;
    Shot("desktop-error-dialog");
    Keys(w, {"Return"});
  });
  ErrorDialog(*d, "发生错误", "creating state directory: permission denied");
  user.join();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace lm::desktop
