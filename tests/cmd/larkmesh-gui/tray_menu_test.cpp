// The status menu over the memory bridge: the menu after Run, the click
// handlers and the events they send, the Open GUI throttle and the
// confirmation dialogs.
#include <gtest/gtest.h>

#include "cmd/larkmesh-gui/tray_fixture.h"
#include "ipn/ipn.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui::testing {
namespace {

std::string VersionTitle() {
  return Textf("Version %s", version::Short());
}

// ---- the menu right after Run ----

TEST_F(TrayTest, MenuAfterRunLoggedOut) {
  Start(LoggedOutPrefs());
  const std::vector<Item> menu = bridge->Menu();

  EXPECT_EQ(Visible(menu), (std::vector<Shown>{{"打开主界面"},
                                               {"正在连接服务...", true},
                                               {"登录云雀网络"},
                                               {"---"},
                                               {"---"},
                                               {"---"},
                                               {"---"},
                                               {"网络出口节点"},
                                               {"选项设置"},
                                               {"网络管理中心"},
                                               {VersionTitle()},
                                               {"---"},
                                               {"退出"}}));

  // Every entry of the top level, hidden ones included, in menu order.
  struct Entry {
    std::string title;  // "---" for a separator
    bool hidden;
  };
  const Entry want[] = {
      {"打开主界面", false},   {"正在连接服务...", false},
      {"登录云雀网络", false}, {"连接网络", true},
      {"断开网络", true},      {"---", false},
      {"---", false},          {"Logged User", true},
      {"---", false},          {"本机", true},
      {"设备列表", true},      {"---", false},
      {"网络出口节点", false}, {"选项设置", false},
      {"网络管理中心", false}, {VersionTitle(), false},
      {"---", false},          {"退出", false},
  };
  ASSERT_EQ(menu.size(), std::size(want));
  for (size_t i = 0; i < menu.size(); i++) {
    EXPECT_EQ(menu[i].separator ? "---" : menu[i].title, want[i].title) << "entry " << i;
    EXPECT_EQ(menu[i].hidden, want[i].hidden) << "entry " << i;
  }
  // Items and separators draw ids from one counter, in menu order.
  for (size_t i = 0; i < menu.size(); i++) EXPECT_EQ(menu[i].id, i + 1) << "entry " << i;

  auto sub = [&](size_t i) {
    std::vector<std::tuple<std::string, bool, bool, bool>>
        out;  // title, checkable, checked, disabled
    for (const Item& it : menu[i].submenu) {
      EXPECT_FALSE(it.hidden) << it.title;
      out.emplace_back(it.title, it.isCheckable, it.checked, it.disabled);
    }
    return out;
  };
  using T = std::tuple<std::string, bool, bool, bool>;
  EXPECT_EQ(sub(7), (std::vector<T>{{"登录其他帐户", false, false, false},
                                    {"退出登录", false, false, false}}));
  // The options are check items; "None" is the first of the exit-node radio items.
  EXPECT_EQ(sub(12), (std::vector<T>{{"允许本机作为网络出口", true, false, false},
                                     {"允许访问本地局域网网络", true, false, false},
                                     {"——选择出口节点——", false, false, true},
                                     {"无", true, true, false}}));
  EXPECT_TRUE(menu[12].submenu[3].isRadio);
  EXPECT_FALSE(menu[12].submenu[0].isRadio);
  // New preferences: shields down, DNS and subnets on; no start at login.
  EXPECT_EQ(sub(13), (std::vector<T>{{"允许连接进入", true, true, false},
                                     {"使用云雀网络DNS设置", true, true, false},
                                     {"使用云雀子网络子网路由", true, true, false},
                                     {"系统登录自动运行", true, false, false},
                                     {"无人值守模式", true, false, false}}));
  for (const Item& it : menu[13].submenu) EXPECT_FALSE(it.isRadio) << it.title;
  EXPECT_TRUE(menu[9].submenu.empty());
  EXPECT_TRUE(menu[10].submenu.empty());

  EXPECT_EQ(bridge->CurrentImage(), "IconOfflineWarn");
  EXPECT_TRUE(bridge->StatusIconTemplate());
  EXPECT_EQ(bridge->Tooltip(), Textf("Larkmesh tray tooltips %s", version::Short()));
  EXPECT_EQ(bridge->Tooltip(), "云雀网络 " + std::string(version::Short()));
}

TEST_F(TrayTest, MenuAfterRunLoggedIn) {
  launched = true;
  Start(LoggedInPrefs("alice", "github"));
  EXPECT_EQ(Visible(bridge->Menu()), (std::vector<Shown>{{"打开主界面"},
                                                         {"正在连接服务...", true},
                                                         {"---"},
                                                         {"---"},
                                                         {"alice@github"},
                                                         {"---"},
                                                         {"---"},
                                                         {"网络出口节点"},
                                                         {"选项设置"},
                                                         {"网络管理中心"},
                                                         {VersionTitle()},
                                                         {"---"},
                                                         {"退出"}}));
  EXPECT_TRUE(GetKey("Start on login").checked);
}

TEST_F(TrayTest, LoggedInWithoutLoginNameKeepsTheItemHidden) {
  Start(LoggedInPrefs("", "github"));
  const std::vector<Item> menu = bridge->Menu();
  EXPECT_TRUE(menu[7].hidden);
  EXPECT_EQ(menu[7].title, "Logged User");
}

// ---- clicks that send events ----

TEST_F(TrayTest, ConnectAndDisconnect) {
  Start(LoggedInPrefs());
  tray->SocketConnected(true);
  tray->UpdateState(ipn::State::kStopped);
  ASSERT_TRUE(ClickKey("Connect"));
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_TRUE(ev->MaskedPrefs->WantRunningSet);
  EXPECT_TRUE(ev->MaskedPrefs->Prefs.WantRunning);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{WantRunning=true}");
  EXPECT_TRUE(Logged("mConnect clicked"));
  // The item says it is connecting and takes no more clicks.
  Item connect = GetKey("Connecting...");
  EXPECT_TRUE(connect.disabled);
  EXPECT_FALSE(connect.hidden);

  tray->UpdateState(ipn::State::kRunning);
  ASSERT_TRUE(ClickKey("Disconnect"));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{WantRunning=false}");
  EXPECT_TRUE(Logged("mDisconnect clicked"));
}

TEST_F(TrayTest, PlainEvents) {
  Start(LoggedOutPrefs());
  struct Case {
    std::string_view key, log;
    std::function<bool(const TrayEvent&)> want;
  };
  const Case cases[] = {
      {"Log in...", "mLoginMenu clicked", [](const TrayEvent& e) { return e.Login; }},
      {"Log out", "mLogoutMenu clicked", [](const TrayEvent& e) { return e.LogoutSet; }},
      {"Log in to a different account", "mLoginDifferent clicked",
       [](const TrayEvent& e) { return e.LoginDifferent; }},
      {"Exit", "mExit clicked", [](const TrayEvent& e) { return e.ExitSet; }},
      {"Open GUI", "mOpenGUIMenu clicked", [](const TrayEvent& e) { return e.OpenGUI; }},
  };
  // The hidden "Logged User" sub-menu's items still take clicks here: the
  // facility delivers by id.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    ASSERT_TRUE(ClickKey(c.key));
    std::optional<TrayEvent> ev = NextEvent();
    ASSERT_TRUE(ev.has_value());
    EXPECT_TRUE(c.want(*ev)) << ev->GoString();
    EXPECT_FALSE(ev->MaskedPrefs.has_value());
    EXPECT_TRUE(Logged(c.log));
  }
  // "Log in..." is enabled again once its event is queued.
  EXPECT_TRUE(Eventually([&] { return !GetKey("Log in...").disabled; }));
}

TEST_F(TrayTest, PreferenceToggles) {
  ipn::Prefs prefs = LoggedInPrefs();
  prefs.CorpDNS = false;
  prefs.RouteAll = true;
  prefs.ShieldsUp = false;
  Start(prefs);

  // Checked "Allow incoming connections": shields go up, the mark goes.
  ASSERT_TRUE(GetKey("Allow incoming connections").checked);
  ASSERT_TRUE(ClickKey("Allow incoming connections"));
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{ShieldsUp=true}");
  EXPECT_TRUE(Logged("shieldsUpMenu clicked"));
  EXPECT_TRUE(Eventually([&] { return Logged("shileup to false"); }));
  EXPECT_FALSE(GetKey("Allow incoming connections").checked);

  ASSERT_TRUE(ClickKey("Use Larkmesh DNS Setting"));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{CorpDNS=true}");
  EXPECT_TRUE(GetKey("Use Larkmesh DNS Setting").checked);
  EXPECT_TRUE(Logged("corpDNSMenu clicked"));

  ASSERT_TRUE(ClickKey("Use Larkmesh subnets"));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{RouteAll=false}");
  EXPECT_FALSE(GetKey("Use Larkmesh subnets").checked);
  EXPECT_TRUE(Logged("acceptRoutesMenu clicked"));

  ASSERT_TRUE(ClickKey("Allow local network access"));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{ExitNodeAllowLANAccess=true}");
  EXPECT_TRUE(GetKey("Allow local network access").checked);

  ASSERT_TRUE(ClickKey("Start on login"));
  ev = NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->AutostartupSet);
  EXPECT_TRUE(ev->Autostartup);
  EXPECT_FALSE(ev->MaskedPrefs.has_value());
  EXPECT_TRUE(GetKey("Start on login").checked);
  EXPECT_TRUE(Logged("startupMenu clicked"));

  // The toggles changed the tray's own copy at once: the same preferences
  // from the controller now differ from it and reset the marks.
  tray->SetPrefs(prefs);
  EXPECT_TRUE(GetKey("Allow incoming connections").checked);
  EXPECT_FALSE(GetKey("Use Larkmesh DNS Setting").checked);
  EXPECT_TRUE(GetKey("Use Larkmesh subnets").checked);
  EXPECT_FALSE(GetKey("Allow local network access").checked);
  EXPECT_FALSE(GetKey("Start on login").checked);  // from the start-at-login file
}

TEST_F(TrayTest, AdminConsoleOpensTheMachineList) {
  ipn::Prefs prefs = LoggedInPrefs();
  Start(prefs);
  ASSERT_TRUE(ClickKey("Admin Console..."));
  ExpectNoEventBefore();
  EXPECT_TRUE(Logged("mAdminConsole clicked"));
  ASSERT_EQ(desk.OpenedURLs().size(), 1u);
  EXPECT_EQ(desk.OpenedURLs()[0], adminMachineListURL(prefs.AdminPageURL()));
  EXPECT_TRUE(desk.OpenedURLs()[0].starts_with("https://"));
  EXPECT_TRUE(desk.OpenedURLs()[0].ends_with("/#/machine?tab=machineList"));
}

TEST_F(TrayTest, AdminConsoleOnAGivenHost) {
  TrayDeps deps = Deps();
  deps.adminURL = "https://admin.example.net/console";
  Start(LoggedInPrefs(), deps);
  ASSERT_TRUE(ClickKey("Admin Console..."));
  ExpectNoEventBefore();
  EXPECT_EQ(desk.OpenedURLs(),
            std::vector<std::string>{"https://admin.example.net/#/machine?tab=machineList"});
}

TEST_F(TrayTest, VersionItemDoesNothing) {
  Start(LoggedInPrefs());
  uint32_t version = IdByTitle(VersionTitle());
  EXPECT_FALSE(Get(version).disabled);
  EXPECT_FALSE(Click(version, 200ms)) << "nothing listens to the version item";
  EXPECT_EQ(bridge->Click(version), tray::MemoryBridge::Clicked::kLost);
  ExpectNoEventBefore();
}

// ---- Open GUI ----

TEST_F(TrayTest, OpenGUIThrottle) {
  Start(LoggedInPrefs());
  auto clickAt = [&](base::Duration sinceFirst) {
    clockNanos = std::chrono::nanoseconds(5s + sinceFirst).count();
    ASSERT_TRUE(ClickKey("Open GUI"));
  };
  clickAt(0ms);
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->OpenGUI);

  clickAt(100ms);  // within 500 ms of the accepted one: only logged
  EXPECT_TRUE(Eventually([&] { return Logged("openGUI throttle limited"); }));

  clickAt(600ms);
  ev = NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->OpenGUI) << "the second request after 500 ms";

  clickAt(1099ms);  // 499 ms after the last accepted one
  clickAt(1100ms);  // 500 ms after it
  ev = NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->OpenGUI);
  ExpectNoEventBefore();

  int limited = 0;
  for (const std::string& l : Logs()) limited += l == "openGUI throttle limited";
  EXPECT_EQ(limited, 2);
}

// On the steady clock, each click's outcome is observed (an event, or the
// throttle's log line) with the time just before the click and once the
// outcome was seen; only what those times prove is asserted, so a loaded
// machine that runs late weakens no check into a wrong one: a click that
// opened came at least 500 ms after the last one that opened, and a click
// made 500 ms or more after that one's outcome opens.
TEST_F(TrayTest, OpenGUIThrottleOnTheRealClock) {
  TrayDeps deps = Deps();
  deps.now = nullptr;  // the steady clock
  Start(LoggedInPrefs(), deps);

  struct Outcome {
    bool opened = false;
    base::TimePoint before, after;
  };
  auto limitedLines = [&] {
    int n = 0;
    for (const std::string& l : Logs()) n += l == "openGUI throttle limited";
    return n;
  };
  auto click = [&] {
    const int limited = limitedLines();
    Outcome o;
    o.before = base::Clock::now();
    EXPECT_TRUE(ClickKey("Open GUI"));
    bool seen = Eventually([&] {
      auto ev = tray->Events().TryRecv();
      if (ev.ok()) {
        EXPECT_TRUE(ev->OpenGUI) << ev->GoString();
        o.opened = true;
        return true;
      }
      return limitedLines() > limited;
    });
    EXPECT_TRUE(seen) << "the click neither opened nor was limited";
    o.after = base::Clock::now();
    return o;
  };
  // Clicks every 50 ms until one opens, each checked against the latest click
  // that opened: the start-up's click on the status item at first, of which
  // only the end is known (it was handled before Start returned).
  std::optional<base::TimePoint> lastBefore;
  base::TimePoint lastAfter = base::Clock::now();
  int limitedClicks = 0;
  auto clickUntilOpened = [&] {
    for (auto deadline = base::Clock::now() + 10s; base::Clock::now() < deadline;) {
      Outcome o = click();
      if (o.opened && lastBefore) {
        EXPECT_GE(o.after - *lastBefore, 500ms) << "opened within 500 ms of the last";
      }
      if (o.before - lastAfter >= 500ms) {
        EXPECT_TRUE(o.opened) << "limited 500 ms or more after the last";
      }
      if (o.opened) {
        lastBefore = o.before;
        lastAfter = o.after;
        return true;
      }
      limitedClicks++;
      std::this_thread::sleep_for(50ms);  // pacing, not waiting for a state
    }
    return false;
  };
  ASSERT_TRUE(clickUntilOpened()) << "no click opened after the start-up's";
  ASSERT_TRUE(clickUntilOpened());
  EXPECT_EQ(limitedLines(), limitedClicks) << "one log line per limited click";
  ExpectNoEventBefore();
}

// ---- confirmations ----

TEST_F(TrayTest, RunExitNodeReplacesEveryAdvertisedRoute) {
  ipn::Prefs prefs = LoggedInPrefs();
  prefs.AdvertiseRoutes = Prefixes({"10.0.0.0/24", "192.168.1.0/24", "fd00:1::/64"});
  Start(prefs);
  ASSERT_FALSE(GetKey("Run exit node").checked);

  desk.QueueDialogAnswer("Yes");
  ASSERT_TRUE(ClickKey("Run exit node"));
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_TRUE(ev->MaskedPrefs->AdvertiseRoutesSet);
  EXPECT_EQ(ev->MaskedPrefs->Prefs.AdvertiseRoutes, Prefixes({"0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(GetKey("Run exit node").checked);
  EXPECT_TRUE(Logged("mRunExitNode clicked"));

  ASSERT_EQ(desk.Dialogs().size(), 1u);
  desktop::Dialog d = desk.Dialogs()[0];
  EXPECT_EQ(d.title, "允许本机作为网络出口节点？");
  EXPECT_EQ(d.text, Text("Run exit node confirm message"));
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"No", "Yes"}));
  EXPECT_EQ(d.default_button, "No");

  // Turning it off asks nothing and advertises no routes at all.
  ASSERT_TRUE(ClickKey("Run exit node"));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_TRUE(ev->MaskedPrefs->AdvertiseRoutesSet);
  EXPECT_TRUE(ev->MaskedPrefs->Prefs.AdvertiseRoutes.empty());
  EXPECT_FALSE(GetKey("Run exit node").checked);
  EXPECT_EQ(desk.Dialogs().size(), 1u);
}

TEST_F(TrayTest, RefusedConfirmationsSendNothing) {
  Start(LoggedInPrefs());
  struct Case {
    std::string_view item, title;
    std::function<void()> refuse;
  };
  const Case cases[] = {
      {"Run exit node", "Run exit node?", [&] { desk.QueueDialogAnswer("No"); }},
      {"Run unattended", "Run unattended?", [&] { desk.QueueDialogAnswer("No"); }},
      {"Run exit node", "Run exit node?", [&] { desk.QueueDialogAnswer(""); }},  // closed
      {"Run unattended", "Run unattended?", [&] { desk.FailDialogs(base::Error("no display")); }},
  };
  size_t dialogs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item));
    c.refuse();
    ASSERT_TRUE(ClickKey(c.item));
    ExpectNoEventBefore();
    EXPECT_FALSE(GetKey(c.item).checked);
    ASSERT_EQ(desk.Dialogs().size(), ++dialogs);
    EXPECT_EQ(desk.Dialogs().back().title, Text(c.title));
    EXPECT_EQ(desk.Dialogs().back().default_button, "No");
  }
}

TEST_F(TrayTest, RunUnattendedAfterYes) {
  ipn::Prefs prefs = LoggedInPrefs();
  Start(prefs);
  desk.QueueDialogAnswer("Yes");
  ASSERT_TRUE(ClickKey("Run unattended"));
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{ForceDaemon=true}");
  EXPECT_TRUE(GetKey("Run unattended").checked);
  EXPECT_EQ(desk.Dialogs().at(0).text, Text("Confirm unattended mode"));
  EXPECT_TRUE(Logged("unattendedMenu clicked"));

  // The tray's copy was not changed: the same preferences change nothing, and
  // the mark stays (only its own click clears it).
  int calls = bridge->ItemCalls();
  tray->SetPrefs(prefs);
  EXPECT_EQ(bridge->ItemCalls(), calls);

  ASSERT_TRUE(ClickKey("Run unattended"));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Pretty(), "MaskedPrefs{ForceDaemon=false}");
  EXPECT_FALSE(GetKey("Run unattended").checked);
  EXPECT_EQ(desk.Dialogs().size(), 1u);
}

// ---- the event queue ----

TEST_F(TrayTest, FullEventQueueBlocksOnlyTheClickLoop) {
  Start(LoggedInPrefs());
  for (int i = 0; i < 10; i++) ASSERT_TRUE(ClickKey("Log out"));
  // The eleventh event waits for room; the handler has already let go of the
  // tray lock, so the controller can still reach the tray.
  ASSERT_TRUE(ClickKey("Use Larkmesh DNS Setting"));
  ASSERT_TRUE(Eventually([&] { return Logged("corpDNSMenu clicked"); }));
  ipn::Prefs other = LoggedInPrefs("bob", "");
  std::atomic<bool> applied{false};
  std::thread controller([&] {
    tray->SetPrefs(other);
    tray->UpdateState(ipn::State::kRunning);
    applied = true;
  });
  EXPECT_TRUE(Eventually([&] { return applied.load(); }));
  controller.join();
  EXPECT_EQ(bridge->Menu()[7].title, "bob");

  for (int i = 0; i < 10; i++) {
    std::optional<TrayEvent> ev = NextEvent();
    ASSERT_TRUE(ev && ev->LogoutSet);
  }
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_TRUE(ev->MaskedPrefs->CorpDNSSet);
}

TEST_F(TrayTest, CancelEndsRunWhileASendWaits) {
  Start(LoggedInPrefs());
  for (int i = 0; i < 11; i++) ASSERT_TRUE(ClickKey("Exit"));
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const std::string& l : Logs()) n += l == "mExit clicked";
    return n == 11;
  }));
  stopRun();
  runner.join();  // returns although the eleventh event never found room
  EXPECT_EQ(tray->Events().Len(), 10u);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::testing
