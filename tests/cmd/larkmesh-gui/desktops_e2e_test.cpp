// What a user sees of larkmesh-gui on each desktop it supports: the real
// program against the real development daemon on GNOME Shell (Wayland, with
// Xwayland and the AppIndicator host), on sway (Wayland, waybar's tray) and on
// xfce4-panel (X11). One test body
// runs on every desktop: the tray menu in each state of the daemon, a device
// click (the address on the clipboard as another program reads it, the
// notification as the desktop received it, with another window in front),
// Open GUI, a second launch, closing the window, Exit, and the log-in state. Screenshots of each
// desktop go to LM_E2E_SCREENSHOT_DIR as desktop-<desktop>-*.png.
//
// What the desktop does with the window's focus differs between desktops
// (GNOME keeps a window that asks for the focus without a token behind
// others): it is printed, and asserted on X11, where the program raises its
// window itself, and on GNOME for a launch with an activation token.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>

#include "cmd/larkmesh-gui/e2e_gtest.h"
#include "cmd/larkmesh-gui/e2e_menus.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "testutil/result.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;
using lang::Textf;

constexpr std::chrono::milliseconds kPatience = 30s;

// The GNOME session needs a private mount namespace, which only a process
// with one thread can enter: this program enters it before main.
const base::Error privateMounts = EnterPrivateMountNamespace();

struct Desktop {
  const char* name;
  Options options;
  // Whether the desktop hands a clipboard taken through Xwayland on to its
  // Wayland clients. sway (wlroots) does not while a Wayland window has the
  // focus: a copy from the tray (which takes the clipboard through Xwayland)
  // reaches X11 programs only there.
  bool x11ClipboardReachesWayland = true;
};

std::ostream& operator<<(std::ostream& o, const Desktop& d) {
  return o << d.name;
}

const Desktop kDesktops[] = {
    {"gnome", {.host = Host::kGnomeWayland}},
    {"sway", {.host = Host::kSway}, false},
    {"xfce",
     {.tray = Tray::kStatusNotifier, .notifications = true, .windowManager = true}},
};

// One desktop at a time for the whole program: the one the running test
// names, started when a test of another desktop comes.
class DesktopE2E : public ::testing::TestWithParam<Desktop> {
 protected:
  static inline DesktopSession* session = nullptr;
  static inline std::string current;

  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
    current.clear();
  }

  void SetUp() override {
    if (session && current == GetParam().name) return;
    delete session;
    session = nullptr;
    current.clear();
    if (GetParam().options.host == Host::kGnomeWayland) {
      ASSERT_FALSE(privateMounts) << privateMounts.Text();
    }
    session = new DesktopSession(GetParam().options);
    base::Error err = session->Start();
    ASSERT_FALSE(err) << "the " << GetParam().name << " desktop did not start: " << err.Text();
    current = GetParam().name;
    std::cout << "desktop " << current << " started in "
              << std::chrono::duration<double>(session->startTime()).count() << " s\n";
  }

  std::string Shot(const std::string& what) {
    std::filesystem::create_directories(LM_E2E_SCREENSHOT_DIR);
    std::string path = std::string(LM_E2E_SCREENSHOT_DIR) + "/desktop-" + GetParam().name + "-" +
                       what + ".png";
    base::Error err = session->Screenshot(path);
    EXPECT_FALSE(err) << err.Text();
    std::cout << "screenshot: " << path << "\n";
    return path;
  }

  // The desktop's windows titled as the program's window.
  std::vector<DesktopWindow> ProgramWindows() {
    std::vector<DesktopWindow> out;
    auto ws = session->Windows();
    if (!ws.ok()) return out;
    for (const DesktopWindow& w : *ws) {
      if (w.title == kWindowTitle) out.push_back(w);
    }
    return out;
  }

  bool WindowFocused() {
    auto ws = ProgramWindows();
    return ws.size() == 1 && ws[0].focused;
  }
};

// Prints the programs' logs when the test has failed.
struct LogsOnFailure {
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  ~LogsOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (auto& [name, path] : files) {
      std::cout << "---- " << name << " (last lines) ----\n" << Tail(ReadFile(path)) << "\n";
    }
  }
};

// The notifications the desktop has, for failure messages.
std::string Seen(DesktopSession& s) {
  auto ns = s.Notifications();
  if (!ns.ok()) return ns.error().Text();
  std::string out;
  for (const ShownNotification& n : *ns) out += "[" + n.title + ": " + n.body + "] ";
  return out;
}

bool HasNotification(DesktopSession& s, const ShownNotification& want) {
  auto ns = s.Notifications();
  if (!ns.ok()) return false;
  return std::find(ns->begin(), ns->end(), want) != ns->end();
}

TEST_P(DesktopE2E, WhatTheUserSees) {
  const bool x11 = GetParam().options.host == Host::kX11;
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}));
  LogsOnFailure logs{{{"larkmesh-gui", gui->proc().errPath()}}};

  // ---- the daemon is down ----
  MUST(item, gui->WaitForItem(kPatience));
  WaitForMenu(
      item, [](const MenuNode& m) { return Shown(m) == menus::DaemonDown(); },
      "the entries of an unreachable daemon", kPatience);
  Shot("1-daemon-down");

  // ---- running, with its devices ----
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  logs.files.emplace_back("larkmesh-devd", devd->proc().errPath());
  MenuNode menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        const MenuNode* devices = m.Find(Text("Network Devices"));
        const MenuNode* exits = m.Find(Text("Exit Node"));
        return Shown(m) == menus::HomeRunning() && devices &&
               Shown(*devices) == menus::HomeDevices() && exits &&
               Shown(*exits) == menus::HomeExitNodes();
      },
      "the running network with its devices and exit node", kPatience);
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOnline"; }, kPatience))
      << StatusImage(item);
  Shot("2-running");

  // ---- Disconnect: stopped; Connect: running again ----
  ASSERT_FALSE(Click(item, menu, Text("Disconnect")));
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        const MenuNode* connect = m.Find(Text("Connect"));
        return connect && connect->visible && connect->enabled && !IsShown(m, Text("Disconnect"));
      },
      "Connect instead of Disconnect", kPatience);
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOffline"; }, kPatience))
      << StatusImage(item);
  ASSERT_FALSE(Click(item, menu, Text("Connect")));
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        return IsShown(m, Text("Disconnect")) && !IsShown(m, Text("Connect")) &&
               !IsShown(m, Text("Connecting..."));
      },
      "Disconnect again", kPatience);

  // ---- a device click, with another program's window in front ----
  {
    MUST(other, session->OpenOtherWindow("other-window"));
    ASSERT_FALSE(Click(item, menu, "home-nas"));
    const ShownNotification copied{"home-nas",
                                   Textf("Copy the IP address (%s) to the Clipboard", "100.64.12.3")};
    EXPECT_TRUE(Eventually([&] { return HasNotification(*session, copied); }, kPatience))
        << "the desktop did not show " << copied.title << ": " << copied.body << "; it has "
        << Seen(*session);
    auto read = [](const base::Result<std::string>& c) {
      return c.ok() ? *c : "(" + c.error().Text() + ")";
    };
    std::string clip;
    const bool native = GetParam().x11ClipboardReachesWayland;
    EXPECT_TRUE(Eventually(
        [&] {
          clip = read(native ? session->ReadClipboard() : session->ReadX11Clipboard());
          return clip == "100.64.12.3";
        },
        kPatience))
        << "the clipboard has " << clip;
    std::cout << "clipboard after a device click: X11 clients read "
              << read(session->ReadX11Clipboard()) << ", this desktop's own clients read "
              << read(session->ReadClipboard()) << "\n";
    Shot("3-device-click");
    session->StopProcess(other);
  }

  // ---- Open GUI: the window ----
  ASSERT_FALSE(Click(item, menu, Text("Open GUI")));
  std::vector<DesktopWindow> windows;
  ASSERT_TRUE(Eventually([&] { return (windows = ProgramWindows()).size() == 1; }, kPatience));
  const int windowPid = windows[0].pid;
  EXPECT_NE(windowPid, gui->proc().pid());
  ASSERT_TRUE(Eventually(
      [&] {
        return gui->proc().Err().find("appStartWatchNotifications called") != std::string::npos;
      },
      kPatience));
  windows = ProgramWindows();
  std::cout << "window: app id " << windows[0].appId << ", shell app " << windows[0].shellApp
            << ", focused " << windows[0].focused << "\n";
  Shot("4-window");

  // ---- a second launch hands over and ends; the window stays the one ----
  {
    MUST(other, session->OpenOtherWindow("other-window-2"));
    MUST(second, Child::Start(s.dir + "/gui-second", {LM_GUI_PATH}, gui->env()));
    EXPECT_EQ(second->Wait(kPatience), 0) << Tail(second->Err());
    EXPECT_NE(second->Err().find("invoked=yes"), std::string::npos) << Tail(second->Err());
    bool focused = Eventually([&] { return WindowFocused(); }, x11 ? kPatience : 3s);
    std::cout << "second launch: window focused " << focused << "\n";
    if (x11) {
      EXPECT_TRUE(focused) << "a second launch did not focus the window";
    }
    if (session->host() == Host::kGnomeWayland) {
      // From a launcher, with the activation token it hands the program.
      MUST(token, session->LaunchToken());
      std::vector<std::string> env = gui->env();
      env.push_back("XDG_ACTIVATION_TOKEN=" + token);
      MUST(third, Child::Start(s.dir + "/gui-third", {LM_GUI_PATH}, env));
      EXPECT_EQ(third->Wait(kPatience), 0) << Tail(third->Err());
      bool withToken = Eventually([&] { return WindowFocused(); }, kPatience);
      std::cout << "second launch with an activation token: window focused " << withToken
                << "\n";
      EXPECT_TRUE(withToken) << "a launch with an activation token did not focus the window";
    }
    windows = ProgramWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].pid, windowPid);
    session->StopProcess(other);
  }

  // ---- closing the window leaves the tray ----
  ASSERT_FALSE(session->CloseWindow(kWindowTitle));
  ASSERT_TRUE(Eventually(
      [&] { return gui->proc().Err().find("gui exited") != std::string::npos; }, kPatience));
  EXPECT_TRUE(Eventually([&] { return ProgramWindows().empty(); }, kPatience));
  EXPECT_TRUE(gui->proc().Running());

  // ---- Exit ends it ----
  ASSERT_FALSE(Click(item, menu, Text("Exit")));
  EXPECT_EQ(gui->proc().Wait(kPatience), 0);
  auto items = RegisteredStatusItems();
  ASSERT_TRUE(items.ok()) << items.error().Text();
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = RegisteredStatusItems();
        return now.ok() && std::none_of(now->begin(), now->end(), [&](const StatusItem& i) {
                 return i.service == item.service;
               });
      },
      kPatience))
      << "the tray item stayed after Exit";
  Shot("5-after-exit");

  // ---- a daemon that needs a log-in: "Log in..." ----
  Scratch office;
  const std::string officeSocket = office.dir + "/ld.sock";
  MUST(officeDevd,
       DevdProcess::Start(LM_DEVD_PATH, office.dir + "/devd", officeSocket, "office", {}));
  MUST(officeGui, GuiProcess::Start(LM_GUI_PATH, office.dir, officeSocket, {"-startup"}));
  LogsOnFailure officeLogs{{{"larkmesh-gui (office)", officeGui->proc().errPath()}}};
  MUST(officeItem, officeGui->WaitForItem(kPatience));
  menu = WaitForMenu(
      officeItem, [](const MenuNode& m) { return Shown(m) == menus::NeedsLogin(); },
      "the log-in entry", kPatience);
  ASSERT_TRUE(menu.Find(Text("Log in...")));
  EXPECT_TRUE(menu.Find(Text("Log in..."))->enabled);
  Shot("6-needs-login");
  officeGui->proc().Signal(SIGTERM);
  EXPECT_EQ(officeGui->proc().Wait(kPatience), 0);
}

// A tray program on the Wayland backend cannot take the clipboard (the
// desktop's menu has the keyboard focus during a tray click): the program
// knows it, tells the user so instead of announcing a copy, and the entry
// goes on listening, so every click is answered.
TEST_P(DesktopE2E, CopyThatCannotSucceedIsToldEachTime) {
  if (GetParam().options.host == Host::kX11) {
    GTEST_SKIP() << "on X11 every client may take the clipboard";
  }
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui",
                              {"GDK_BACKEND=wayland"}));
  LogsOnFailure logs{
      {{"larkmesh-gui", gui->proc().errPath()}, {"larkmesh-devd", devd->proc().errPath()}}};
  MUST(item, gui->WaitForItem(kPatience));
  MenuNode menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        const MenuNode* devices = m.Find(Text("Network Devices"));
        return devices && Shown(*devices) == menus::HomeDevices();
      },
      "the devices", kPatience);
  MUST(other, session->OpenOtherWindow("other-window"));
  const ShownNotification failed{
      Text("Larkmesh"),
      "could not take ownership of the clipboard: no window of this program has the keyboard "
      "focus"};
  // Counted from here on: the session may have seen other tests.
  auto count = [&](const std::string& title, const std::string& body) {
    auto ns = session->Notifications();
    return ns.ok() ? std::count_if(ns->begin(), ns->end(),
                                   [&](const ShownNotification& n) {
                                     return n.title == title && (body.empty() || n.body == body);
                                   })
                   : -1;
  };
  const auto failuresBefore = count(failed.title, failed.body);
  const auto copiesBefore = count("home-nas", "");
  auto clipBefore = session->ReadClipboard();
  ASSERT_TRUE(clipBefore.ok()) << clipBefore.error().Text();
  for (int click = 1; click <= 2; click++) {
    SCOPED_TRACE(click);
    ASSERT_FALSE(Click(item, menu, "home-nas"));
    EXPECT_TRUE(Eventually(
        [&] { return count(failed.title, failed.body) == failuresBefore + click; }, kPatience))
        << "failure notifications: " << count(failed.title, failed.body) - failuresBefore;
  }
  EXPECT_EQ(count("home-nas", ""), copiesBefore) << "a copy was announced";
  auto clip = session->ReadClipboard();
  ASSERT_TRUE(clip.ok()) << clip.error().Text();
  EXPECT_EQ(*clip, *clipBefore);
  Shot("copy-refused");
  session->StopProcess(other);
  gui->proc().Signal(SIGTERM);
  EXPECT_EQ(gui->proc().Wait(kPatience), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopE2E, ::testing::ValuesIn(kDesktops),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
