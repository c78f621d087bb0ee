// The web page end to end in the real desktop window: larkmesh-gui (its
// window process showing the page in WebKitGTK) against larkmesh-devd on a
// virtual desktop. The page is the program's own loader page and embedded
// script, with a read-only probe added through LARKMESH_DEBUG_GUI_URL
// (page_probe.h); it is driven by pointer clicks through the X server.
// Screenshots of the window go to LM_E2E_SCREENSHOT_DIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/page_probe.h"
#include "desktop_session/test_environment.h"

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

#define MUST(var, expr)                                          \
  auto var##_result = (expr);                                    \
  ASSERT_TRUE(var##_result.ok()) << var##_result.error().Text(); \
  auto var = std::move(*var##_result)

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

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
