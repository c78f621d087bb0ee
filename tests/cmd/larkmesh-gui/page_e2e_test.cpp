// The web page end to end in the real desktop window: larkmesh-gui (its
// window process showing the page in WebKitGTK) against larkmesh-devd on a
// virtual desktop. The page is the program's own loader page and embedded
// script, with a read-only probe added through LARKMESH_DEBUG_GUI_URL
// (page_probe.h); it is driven by pointer clicks through the X server.
// Screenshots of the window go to LM_E2E_SCREENSHOT_DIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/page_probe.h"
#include "desktop_session/settings_portal.h"
#include "desktop_session/test_environment.h"
#include "testutil/result.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;

// Bound for anything that must happen "soon": the programs run under the
// sanitizers, and a cold web engine takes seconds (a minute and more on a
// loaded machine).
constexpr std::chrono::milliseconds kPatience = 90s;

DesktopSession* session = nullptr;
[[maybe_unused]] auto* const env = AddDesktopEnvironment(&session, {});

std::string ShotPath(const std::string& name) {
  return std::string(LM_E2E_SCREENSHOT_DIR) + "/" + name + ".png";
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// The program with the probed loader page, its window, and the end of both
// (window process first: a test must not wait for it to go by itself).
class PageE2E : public ::testing::Test {
 protected:
  void StartGui() {
    auto url = WriteProbedLoader(s_.dir);
    ASSERT_TRUE(url.ok()) << url.error().Text();
    auto gui = GuiProcess::Start(LM_GUI_PATH, s_.dir, socket_, {}, "gui",
                                 {"LARKMESH_DEBUG_GUI_URL=" + *url});
    ASSERT_TRUE(gui.ok()) << gui.error().Text();
    gui_ = std::move(*gui);
    window_ = std::make_unique<PageWindow>(gui_->proc().errPath());
    base::Error err = window_->Find(kPatience);
    ASSERT_FALSE(err) << err.Text() << "\n" << Tail(gui_->proc().Err());
  }

  void Shot(const std::string& name) {
    base::Error err = window_->Screenshot(ShotPath(name));
    EXPECT_FALSE(err) << err.Text();
    std::cout << "screenshot: " << ShotPath(name) << " ("
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()
              << " s into the test)" << std::endl;
  }

  // The latest report, or a failure naming what never showed.
  PageReport Wait(const std::function<bool(const PageReport&)>& pred, const std::string& what) {
    auto r = window_->WaitFor(pred, kPatience);
    if (r) return *r;
    ADD_FAILURE() << "the page never showed " << what << "; last report: views "
                  << Joined(window_->Last().views) << ", screen " << window_->Last().screen;
    return window_->Last();
  }

  void TearDown() override {
    if (window_) window_->End();
    if (gui_) {
      gui_->proc().Signal(SIGTERM);
      EXPECT_EQ(gui_->proc().Wait(kPatience), 0) << Tail(gui_->proc().Err());
    }
    if (devd_) {
      devd_->proc().Signal(SIGTERM);
      EXPECT_EQ(devd_->proc().Wait(kPatience), 0);
    }
    if (HasFailure() && gui_) {
      std::cout << "---- larkmesh-gui (last lines) ----\n" << Tail(gui_->proc().Err()) << "\n";
    }
    if (HasFailure() && devd_) {
      std::cout << "---- larkmesh-devd (last lines) ----\n" << Tail(devd_->proc().Err()) << "\n";
    }
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Scratch s_;
  std::string socket_ = s_.dir + "/ld.sock";
  std::unique_ptr<DevdProcess> devd_;
  std::unique_ptr<GuiProcess> gui_;
  std::unique_ptr<PageWindow> window_;
};

const std::string kDevices = "设备列表";
const std::string kSettings = "选项设置";
const std::string kExitScreen = "网络出口";
const std::string kIncoming = "允许连接进入";

// From the loader through the waiting overlay (the daemon is not up yet) to
// the main view with the home network; the settings and exit-node screens;
// the incoming-connections switch flipped with the pointer reaches the daemon
// and comes back as the switch's new state.
TEST_F(PageE2E, HomeNetworkFromLoaderToSettings) {
  ASSERT_NO_FATAL_FAILURE(StartGui());
  PageReport r = Wait([](const PageReport& x) { return x.view == "waiting"; },
                      "the waiting overlay while the daemon is down");
  ASSERT_EQ(r.view, "waiting");
  EXPECT_EQ(r.views.front(), "loader");
  Shot("page-e2e-1-waiting");

  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "home", {}));
  devd_ = std::move(devd);
  const std::vector<std::string> devices = {
      "Living-Room-Mac.local", "home-nas",    "妈妈的iPad", "jing-iphone",
      "dad-windows-pc",        "raspberrypi", "pixel-7",    "li-lei-workstation"};
  r = Wait([](const PageReport& x) { return x.view == "main" && x.peers.size() == 8; },
           "the main view with eight devices");
  ASSERT_EQ(r.view, "main");
  // loader -> waiting -> (a state view while the daemon starts) -> main
  ASSERT_GE(r.views.size(), 3u) << Joined(r.views);
  EXPECT_EQ(r.views[0], "loader") << Joined(r.views);
  EXPECT_EQ(r.views[1], "waiting") << Joined(r.views);
  EXPECT_EQ(r.views.back(), "main") << Joined(r.views);
  EXPECT_EQ(r.screen, kDevices);
  std::vector<std::string> shown = r.peers, want = devices;
  std::sort(shown.begin(), shown.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shown, want) << Joined(r.peers);
  Shot("page-e2e-2-device-list");

  // ---- settings: the switch, flipped with the pointer ----
  MUST(settings, window_->Choose(kSettings, kPatience));
  ASSERT_TRUE(settings.switches.count(kIncoming));
  EXPECT_TRUE(settings.switches.at(kIncoming)) << "shields are down in the home network";
  Shot("page-e2e-3-settings");
  ASSERT_FALSE(window_->Click(settings, kIncoming));
  EXPECT_TRUE(Eventually(
      [&] {
        std::string err = devd_->proc().Err();
        size_t at = err.rfind("SetPrefs Prefs{");
        return at != std::string::npos &&
               err.substr(at, err.find('\n', at) - at).find(" shields=true ") != std::string::npos;
      },
      kPatience))
      << "devd never got shields up:\n"
      << Tail(devd_->proc().Err());
  r = Wait([&](const PageReport& x) { return x.switches.count(kIncoming) && !x.switches.at(kIncoming); },
           "the switch off after the daemon's answer");
  EXPECT_FALSE(r.switches[kIncoming]);
  Shot("page-e2e-4-settings-shields-up");

  // ---- the exit-node screen ----
  MUST(exits, window_->Choose(kExitScreen, kPatience));
  EXPECT_EQ(exits.exits, std::vector<std::string>{"Living-Room-Mac.local"});
  EXPECT_TRUE(exits.switches.count("允许本机作为出口节点"));
  Shot("page-e2e-5-exit-node");
}

// A network whose names are long: the account, this machine, devices with
// long DNS names (one of them Chinese with a long ASCII label), long host
// names on the exit-node screen, a long tag; and a short Windows one, whose
// "windows amd64" a too-narrow system column cuts; and enough generated
// devices that the list scrolls (its scroll bar takes width too).
constexpr std::string_view kLongNames = R"json({
  "description": "Long names everywhere, for the window's layout.",
  "network": {"name": "chen.jing.platform-engineering@example-holdings.com", "domain": "example-holdings.com",
              "dnsSuffix": "example-holdings.larkmesh.net", "magicDNS": true},
  "users": [{"id": 1, "loginName": "chen.jing.platform-engineering@example-holdings.com", "displayName": "Chen Jing"}],
  "self": {
    "name": "jing-thinkpad-x1-carbon-gen11-home-office-desk",
    "os": "linux", "osVersion": "Ubuntu 22.04.4 LTS", "arch": "amd64",
    "addresses": ["100.127.255.254", "fd7a:115c:a1e0:ab12:4843:cd96:627f:fffe"],
    "endpoints": ["[2001:db8:85a3:8d3:1319:8a2e:370:7348]:41641", "203.0.113.45:41641"],
    "relay": 1,
    "netInfo": {"udp": true, "ipv6": true, "preferredRelay": 1}
  },
  "login": {"loggedIn": true, "mode": "page", "machineAuthorized": true},
  "approve": {"routes": true, "exitNode": true},
  "prefs": {"WantRunning": true, "CorpDNS": true, "RouteAll": true,
            "AdvertiseTags": ["tag:engineering-workstations-with-a-long-tag-name-for-the-build-farm", "tag:laptop"],
            "AdvertiseRoutes": ["192.168.100.0/24"]},
  "startDelay": "100ms",
  "relays": [{"id": 1, "code": "fra", "name": "Frankfurt", "latencyMs": 24.6}],
  "peers": [
    {"name": "zhang-wei-macbook-pro-2023-in-the-meeting-room-by-the-window",
     "hostName": "Zhang-Weis-MacBook-Pro-2023-in-the-Meeting-Room-by-the-Window.local",
     "os": "macOS", "osVersion": "14.4.1", "arch": "arm64", "version": "1.4.0",
     "addresses": ["100.100.100.100", "fd7a:115c:a1e0::6464"], "online": true, "exitNode": true,
     "path": "direct", "endpoint": "192.168.1.21:41641", "endpoints": ["192.168.1.21:41641"], "relay": 1,
     "rxBytes": 734003200, "txBytes": 52428800},
    {"name": "王芳的办公室笔记本电脑（楼上打印机旁边那台新的）", "dnsName": "wang-fang-office-laptop-upstairs-next-to-the-printer",
     "os": "windows", "osVersion": "10.0.22631.3447", "arch": "arm64",
     "version": "1.58.2-t0123456789abcdef-gabcdef0123456789",
     "addresses": ["100.101.102.103"], "online": true, "path": "relay", "relay": 1},
    {"name": "dad-windows-pc", "os": "windows", "osVersion": "10.0.19045.4291", "arch": "amd64",
     "version": "1.2.8", "addresses": ["100.64.12.6"], "online": false, "relay": 1},
    {"name": "build-server-rack-07-with-the-long-name-in-the-basement",
     "hostName": "build-server-rack-07-with-the-long-name-in-the-basement.corp.example-holdings.com",
     "os": "linux", "osVersion": "Red Hat Enterprise Linux 9.3 (Plow)", "arch": "amd64", "version": "1.4.0",
     "addresses": ["100.64.200.201"], "online": true, "exitNode": true, "relay": 1}
  ],
  "generate": {"peers": 12, "seed": 7}
})json";

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "\n  " + x;
  return s;
}

// The texts of r cut short that are not names (of a device, an exit node,
// the account or this machine): the mode, address and system columns, the
// labels and the values must show whole at this size.
std::vector<std::string> CutOtherThanNames(const PageReport& r, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& c : r.cut) {
    bool name = std::find(names.begin(), names.end(), c) != names.end() ||
                std::find(r.peers.begin(), r.peers.end(), c) != r.peers.end() ||
                std::find(r.exits.begin(), r.exits.end(), c) != r.exits.end();
    if (!name) out.push_back(c);
  }
  return out;
}

// At the window's default size every screen fits: nothing scrolls sideways
// or reaches past the window's edge, only names are cut short, and a name
// cut short has its full text in a tooltip.
TEST_F(PageE2E, LongNamesFitTheDefaultWindow) {
  std::string scenario = s_.dir + "/long-names.json";
  {
    std::ofstream f(scenario, std::ios::binary);
    f << kLongNames;
    ASSERT_TRUE(f.flush()) << "writing " << scenario;
  }
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, scenario, {}));
  devd_ = std::move(devd);
  ASSERT_NO_FATAL_FAILURE(StartGui());

  PageReport r = Wait([](const PageReport& x) { return x.view == "main" && x.peers.size() == 16; },
                      "the main view with sixteen devices");
  ASSERT_EQ(r.view, "main");
  EXPECT_EQ(r.width, 620);
  EXPECT_EQ(r.height, 640);
  EXPECT_EQ(r.screen, kDevices);
  const std::vector<std::string> names = {"chen.jing.platform-engineering@example-holdings.com",
                                          "jing-thinkpad-x1-carbon-gen11-home-office-desk"};
  EXPECT_TRUE(r.misfits.empty()) << "the device list:" << Lines(r.misfits);
  EXPECT_EQ(CutOtherThanNames(r, names), std::vector<std::string>{}) << "the device list";
  // the long ones are cut short, not wrapped
  EXPECT_NE(std::find(r.cut.begin(), r.cut.end(), "build-server-rack-07-with-the-long-name-in-the-basement"),
            r.cut.end()) << Lines(r.cut);
  Shot("page-e2e-7-long-names-devices");

  MUST(exits, window_->Choose(kExitScreen, kPatience));
  EXPECT_GE(exits.exits.size(), 2u) << Joined(exits.exits);
  EXPECT_TRUE(exits.misfits.empty()) << "the exit-node screen:" << Lines(exits.misfits);
  EXPECT_EQ(CutOtherThanNames(exits, names), std::vector<std::string>{}) << "the exit-node screen";
  Shot("page-e2e-8-long-names-exit-node");

  MUST(settings, window_->Choose(kSettings, kPatience));
  EXPECT_TRUE(settings.misfits.empty()) << "the settings:" << Lines(settings.misfits);
  EXPECT_EQ(CutOtherThanNames(settings, names), std::vector<std::string>{}) << "the settings";
  Shot("page-e2e-9-long-names-settings");

  const std::string card = "诊断网络状态";
  ASSERT_FALSE(window_->Click(settings, card));
  r = Wait([](const PageReport& x) { return x.dialog == "本机信息"; }, "the machine information");
  EXPECT_TRUE(r.misfits.empty()) << "the machine information:" << Lines(r.misfits);
  EXPECT_EQ(CutOtherThanNames(r, names), std::vector<std::string>{}) << "the machine information";
  Shot("page-e2e-10-long-names-machine-information");
}

// Every screen from the keyboard alone, keys through the X server and no
// pointer at all: the sidebar, a switch flipped with Space that reaches the
// daemon, the machine information and the log-out box (each takes the focus,
// keeps it and closes on Escape, giving it back), the exit-node screen, and
// on the device list the search field and a row's address list.
TEST_F(PageE2E, KeyboardAloneThroughEveryScreen) {
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "home", {}));
  devd_ = std::move(devd);
  ASSERT_NO_FATAL_FAILURE(StartGui());
  PageReport r = Wait([](const PageReport& x) { return x.view == "main" && x.peers.size() == 8; },
                      "the main view with eight devices");
  ASSERT_EQ(r.view, "main");
  auto focusOn = [](const std::string& kind, const std::string& name = "") {
    return [=](const PageReport& x) {
      return x.focusKind == kind && (name.empty() || x.focus == name);
    };
  };
  auto key = [&](const std::string& k) { ASSERT_FALSE(window_->Key(k)) << k; };

  // ---- settings, through the sidebar ----
  MUST(side, window_->TabTo(focusOn("side-item", kSettings), false, 20, kPatience));
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  r = Wait([&](const PageReport& x) { return x.screen == kSettings; }, "the settings after Return");
  ASSERT_EQ(r.screen, kSettings);
  MUST(incoming, window_->TabTo(focusOn("switch", kIncoming), false, 20, kPatience));
  EXPECT_TRUE(incoming.switches.at(kIncoming));
  ASSERT_NO_FATAL_FAILURE(key("space"));
  EXPECT_TRUE(Eventually(
      [&] {
        std::string err = devd_->proc().Err();
        size_t at = err.rfind("SetPrefs Prefs{");
        return at != std::string::npos &&
               err.substr(at, err.find('\n', at) - at).find(" shields=true ") != std::string::npos;
      },
      kPatience))
      << "devd never got shields up from the keyboard:\n"
      << Tail(devd_->proc().Err());
  r = Wait(
      [&](const PageReport& x) { return x.switches.count(kIncoming) && !x.switches.at(kIncoming); },
      "the switch off after the daemon's answer");
  Shot("page-e2e-11-keyboard-settings");

  // the machine information: focus inside, Tab stays inside, Escape closes
  MUST(card, window_->TabTo(focusOn("card-open"), true, 20, kPatience));
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  auto inInfo = [](const PageReport& x) {
    return x.dialog == "本机信息" && (x.focusKind == "copy-btn" || x.focusKind == "endpoint");
  };
  r = Wait(inInfo, "the machine information holding the focus");
  ASSERT_TRUE(inInfo(r)) << r.focusKind << " " << r.focus;
  Shot("page-e2e-12-keyboard-machine-information");
  for (int i = 0; i < 12; i++) ASSERT_NO_FATAL_FAILURE(key("Tab"));
  r = Wait(inInfo, "the focus still in the machine information after 12 Tabs");
  EXPECT_TRUE(inInfo(r)) << r.focusKind << " " << r.focus;
  ASSERT_NO_FATAL_FAILURE(key("Escape"));
  r = Wait([](const PageReport& x) { return x.dialog.empty() && x.focusKind == "card-open"; },
           "the dialog closed and the focus back on the card");
  EXPECT_EQ(r.focusKind, "card-open");

  // the log-out box: focus on its safe answer, Escape cancels
  MUST(logout, window_->TabTo(focusOn("logout-button"), false, 5, kPatience));
  ASSERT_NO_FATAL_FAILURE(key("space"));
  r = Wait(
      [](const PageReport& x) {
        return x.dialog == "您确认要退出账号吗？" && x.focusKind == "msgbox-cancel";
      },
      "the log-out box with the focus on 取消");
  EXPECT_EQ(r.focusKind, "msgbox-cancel");
  Shot("page-e2e-13-keyboard-log-out-box");
  ASSERT_NO_FATAL_FAILURE(key("Escape"));
  r = Wait([](const PageReport& x) { return x.dialog.empty() && x.focusKind == "logout-button"; },
           "the box closed and the focus back on the button");
  EXPECT_EQ(r.view, "main") << "Escape must not log out";

  // ---- the exit-node screen ----
  const std::string lan = "本地局域网节点也通过出口节点访问";
  MUST(exitSide, window_->TabTo(focusOn("side-item", kExitScreen), true, 20, kPatience));
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  r = Wait([&](const PageReport& x) { return x.screen == kExitScreen; }, "the exit-node screen");
  MUST(lanSwitch, window_->TabTo(focusOn("switch", lan), false, 10, kPatience));
  bool was = lanSwitch.switches.at(lan);
  ASSERT_NO_FATAL_FAILURE(key("space"));
  r = Wait([&](const PageReport& x) { return x.switches.count(lan) && x.switches.at(lan) != was; },
           "the LAN-access switch flipped by the daemon's answer");
  EXPECT_NE(r.switches[lan], was);
  MUST(choice, window_->TabTo(focusOn("exit-choice"), false, 10, kPatience));
  EXPECT_EQ(choice.focus, "Living-Room-Mac.local");
  Shot("page-e2e-14-keyboard-exit-node");

  // ---- the device list: search, then a row's addresses ----
  MUST(devSide, window_->TabTo(focusOn("side-item", kDevices), true, 20, kPatience));
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  r = Wait([&](const PageReport& x) { return x.screen == kDevices; }, "the device list");
  MUST(search, window_->TabTo(focusOn("search-input"), false, 10, kPatience));
  ASSERT_FALSE(window_->Type("nas"));
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  r = Wait([](const PageReport& x) { return x.peers == std::vector<std::string>{"home-nas"}; },
           "the search's one device");
  EXPECT_EQ(r.peers, std::vector<std::string>{"home-nas"});
  MUST(anchor, window_->TabTo(focusOn("dropdown-anchor"), false, 5, kPatience));
  r = Wait([](const PageReport& x) { return !x.menu.empty(); }, "the address list open on focus");
  ASSERT_FALSE(r.menu.empty());
  const std::string address = r.menu.front();
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  r = Wait([&](const PageReport& x) { return x.focusKind == "copy-item" && x.focus == address; },
           "the focus on the list's first address");
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  r = Wait(
      [&](const PageReport& x) {
        return x.menu.empty() && x.focusKind == "dropdown-anchor" && !x.toasts.empty() &&
               x.toasts.back().find(address) != std::string::npos;
      },
      "the copy's message, the list closed and the focus back on its anchor");
  ASSERT_FALSE(r.toasts.empty());
  EXPECT_NE(r.toasts.back().find("复制“" + address + "”"), std::string::npos) << r.toasts.back();
  Shot("page-e2e-15-keyboard-device-list");
}

// The page's prefers-color-scheme follows the desktop's preference (here the
// settings portal) while the window is open: dark from the start, light when
// the desktop goes back to its default ("no preference", as GNOME's light
// setting reads), and dark and light again.
TEST_F(PageE2E, FollowsTheDesktopsColourPreferenceWhileOpen) {
  SettingsPortal portal(1);
  auto scheme = [&](guint32 v) { portal.Set("org.freedesktop.appearance", "color-scheme", v); };
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "home", {}));
  devd_ = std::move(devd);
  ASSERT_NO_FATAL_FAILURE(StartGui());
  PageReport r =
      Wait([](const PageReport& x) { return x.view == "main" && x.peers.size() == 8 && x.dark; },
           "the main view, dark");
  ASSERT_TRUE(r.dark);
  Shot("page-e2e-16-dark-device-list");
  MUST(settings, window_->Choose(kSettings, kPatience));
  EXPECT_TRUE(settings.dark);
  Shot("page-e2e-17-dark-settings");

  scheme(0);
  r = Wait([](const PageReport& x) { return !x.dark; }, "light after the desktop's default");
  EXPECT_FALSE(r.dark) << Tail(gui_->proc().Err());
  Shot("page-e2e-18-light-settings");
  scheme(1);
  r = Wait([](const PageReport& x) { return x.dark; }, "dark again");
  EXPECT_TRUE(r.dark);
  scheme(2);
  r = Wait([](const PageReport& x) { return !x.dark; }, "light when the desktop prefers light");
  EXPECT_FALSE(r.dark);
}

// A daemon that needs a log-in: the log-in view with its message and button.
TEST_F(PageE2E, OfficeNetworkShowsTheLogInView) {
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "office", {}));
  devd_ = std::move(devd);
  ASSERT_NO_FATAL_FAILURE(StartGui());
  PageReport r = Wait(
      [](const PageReport& x) { return x.view == "auth" && !x.button.empty(); }, "the log-in view");
  ASSERT_EQ(r.view, "auth");
  EXPECT_EQ(r.text, "您需要登录云雀授权该设备加入网络后才能使用.");
  EXPECT_EQ(r.button, "设备认证授权");
  EXPECT_EQ(r.views.front(), "loader");
  Shot("page-e2e-6-needs-login");
}

// The web engine's page process under pid (its child, or further down when
// the engine sandboxes it); 0 when there is none.
pid_t WebProcessOf(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> web;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    pid_t p = std::atoi(name.c_str());
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[p] = ppid;
    if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && state != 'Z')
      web.push_back(p);
  }
  for (pid_t w : web) {
    for (pid_t p = parent[w]; p > 1; p = parent[p]) {
      if (p == pid) return w;
    }
  }
  return 0;
}

// The web process killed: the page comes back once, showing what it showed
// before (the window process hands it the state the first page learned); a
// second kill within the minute shows the "Error" alert and ends the window
// process, and the launch slot is free: a second launch opens a new window.
TEST_F(PageE2E, KilledWebProcessReloadsOnceThenTheWindowEnds) {
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s_.dir + "/devd", socket_, "home", {}));
  devd_ = std::move(devd);
  ASSERT_NO_FATAL_FAILURE(StartGui());
  PageReport before = Wait(
      [](const PageReport& x) {
        return x.view == "main" && x.peers.size() == 8 && !x.login.empty();
      },
      "the main view with eight devices and the login name");
  ASSERT_EQ(before.view, "main");
  MUST(settings, window_->Choose(kSettings, kPatience));
  before = settings;
  ASSERT_TRUE(before.switches.count(kIncoming)) << Joined(before.views);
  pid_t windowPid = window_->pid();

  pid_t web = 0;
  ASSERT_TRUE(Eventually([&] { return (web = WebProcessOf(windowPid)) > 0; }, kPatience));
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        return gui_->proc().Err().find("webview: web process crashed - loading the page again") !=
               std::string::npos;
      },
      kPatience))
      << Tail(gui_->proc().Err());
  // The new document: the same login name, and on the settings screen the
  // same switch states, without any new notification from the host.
  PageReport again = Wait(
      [&](const PageReport& x) {
        return x.doc != before.doc && x.view == "main" && x.login == before.login;
      },
      "the page again with the login name " + before.login);
  EXPECT_EQ(again.login, before.login);
  EXPECT_EQ(again.views.front(), "loader") << Joined(again.views);
  MUST(settingsAgain, window_->Choose(kSettings, kPatience));
  EXPECT_EQ(settingsAgain.doc, again.doc);
  EXPECT_EQ(settingsAgain.switches, before.switches);
  Shot("page-e2e-11-after-the-web-process-was-killed");

  // ---- a second kill within the minute ----
  pid_t web2 = 0;
  ASSERT_TRUE(
      Eventually([&] { return (web2 = WebProcessOf(windowPid)) > 0 && web2 != web; }, kPatience));
  ASSERT_EQ(::kill(web2, SIGKILL), 0);
  std::string alert;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = desktop_session::Exec({"xdotool", "search", "--onlyvisible", "--name", "^Error$"});
        if (!r.ok() || r->status != 0) return false;
        alert = r->out.substr(0, r->out.find('\n'));
        return !alert.empty();
      },
      kPatience))
      << Tail(gui_->proc().Err());
  EXPECT_NE(gui_->proc().Err().find("webview: web process crashed twice within a minute"),
            std::string::npos)
      << Tail(gui_->proc().Err());
  // The user presses the alert's default button.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)desktop_session::Exec({"xdotool", "windowfocus", "--sync", alert});
        (void)desktop_session::Exec({"xdotool", "key", "Return"});
        return gui_->proc().Err().find("gui exited") != std::string::npos;
      },
      kPatience))
      << Tail(gui_->proc().Err());
  EXPECT_TRUE(gui_->proc().Running());

  MUST(second, Child::Start(s_.dir + "/gui-second", {LM_GUI_PATH}, gui_->env()));
  EXPECT_EQ(second->Wait(kPatience), 0) << Tail(second->Err());
  PageWindow fresh(gui_->proc().errPath());
  ASSERT_FALSE(fresh.Find(kPatience)) << Tail(gui_->proc().Err());
  EXPECT_NE(fresh.pid(), windowPid);
  window_ = std::make_unique<PageWindow>(std::move(fresh));
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
