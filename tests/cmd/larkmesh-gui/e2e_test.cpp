// larkmesh-gui end to end: the real program against the real development
// daemon, both started as child processes, on a virtual desktop with a
// StatusNotifierItem host (xfce4-panel) and a notification service (dunst).
// The tray is read and clicked over D-Bus as the host does it; devd's state is
// read from its /state page; the host's own rendering of the open menu is
// saved as screenshots (LM_E2E_SCREENSHOT_DIR) and checked to show a menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cmd/larkmesh-gui/e2e_gtest.h"
#include "cmd/larkmesh-gui/e2e_menus.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "desktop_session/test_environment.h"
#include "testutil/result.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;
using lang::Textf;

// Bound for anything that must happen "soon" (the programs run under the
// sanitizers, and the program reconnects to a late daemon after a growing
// pause).
constexpr std::chrono::milliseconds kPatience = 30s;

DesktopSession* session = nullptr;

[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier, .notifications = true});

// (The folder is made here: a test run alone finds none.)
std::string ShotPath(const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(LM_E2E_SCREENSHOT_DIR, ec);
  return std::string(LM_E2E_SCREENSHOT_DIR) + "/" + name + ".png";
}

// Opens the host's menu (and the sub-menu of `sub`, unless empty), saves the
// screen as <name>.png and prints where.
void ScreenshotOfMenu(const Scratch& s, const std::string& name, const MenuNode& menu = {},
                      const std::string& sub = "") {
  ScreenMenu shot(*session, s.dir + "/screen.png");
  base::Error err = shot.Open();
  ASSERT_FALSE(err) << err.Text();
  if (!sub.empty()) {
    err = shot.OpenSubMenu(menu, sub);
    ASSERT_FALSE(err) << err.Text();
  }
  err = shot.Save(ShotPath(name));
  EXPECT_FALSE(err) << err.Text();
  std::cout << "screenshot: " << ShotPath(name) << std::endl;
  err = shot.Close();
  EXPECT_FALSE(err) << err.Text();
}

// Prints the programs' logs (standard error files) when the test has failed.
struct LogsOnFailure {
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  ~LogsOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (auto& [name, path] : files) {
      std::cout << "---- " << name << " (last lines) ----\n" << Tail(ReadFile(path)) << "\n";
    }
  }
};

// devd's state; an unreadable one as State "(error text)".
DevdState StateOf(const DevdProcess& devd) {
  auto st = devd.State();
  if (st.ok()) return *st;
  DevdState none;
  none.State = "(" + st.error().Text() + ")";
  return none;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool IsFifo(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// ---- the tests ----

// With the daemon down, then up with devices and an exit node: the menu, the
// status image, Disconnect and Connect, choosing an exit node, a second launch
// and a stop by SIGTERM.
TEST(GuiE2E, TrayFollowsTheDaemonAndSteersIt) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}));
  LogsOnFailure logs{{{"larkmesh-gui", gui->proc().errPath()}}};
  const pid_t pid = gui->proc().pid();

  // ---- the daemon is down ----
  MUST(item, gui->WaitForItem(kPatience));
  // The menu is exported as it is built: wait for all of it.
  const std::vector<std::string> downMenu = menus::DaemonDown();
  MenuNode menu = WaitForMenu(
      item, [&](const MenuNode& m) { return Shown(m) == downMenu; },
      "the entries of an unreachable daemon", kPatience);
  ASSERT_TRUE(menu.Find(Text("Larkmesh socket connecting")));
  EXPECT_FALSE(menu.Find(Text("Larkmesh socket connecting"))->enabled);
  EXPECT_EQ(StatusImage(item), "IconOfflineWarn");
  ScreenshotOfMenu(s, "gui-e2e-1-daemon-down");

  // ---- the daemon comes up: running, with devices and an exit node ----
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  logs.files.emplace_back("larkmesh-devd", devd->proc().errPath());
  const std::vector<std::string> runningMenu = menus::HomeRunning();
  const std::vector<std::string> deviceNames = menus::HomeDevices();
  const std::vector<std::string> exitEntries = menus::HomeExitNodes();
  menu = WaitForMenu(
      item,
      [&](const MenuNode& m) {
        const MenuNode* devices = m.Find(Text("Network Devices"));
        const MenuNode* exits = m.Find(Text("Exit Node"));
        return Shown(m) == runningMenu && devices && Shown(*devices) == deviceNames && exits &&
               Shown(*exits) == exitEntries;
      },
      "the running network with its devices and exit node", kPatience);
  const MenuNode* devices = menu.Find(Text("Network Devices"));
  ASSERT_TRUE(devices);
  for (const MenuNode& d : devices->children) EXPECT_TRUE(d.hasIcon) << d.label;
  ASSERT_TRUE(menu.Find(Text("Exit Node")));
  EXPECT_TRUE(menu.Find(Text("Exit Node"))->enabled);
  EXPECT_TRUE(Checked(menu.Find(Text("None"))));
  EXPECT_FALSE(Checked(menu.Find("living-room-mac")));
  // The exit-node choice shows as radio items, the options as check items.
  EXPECT_EQ(menu.Find(Text("None"))->toggleType, "radio");
  EXPECT_EQ(menu.Find("living-room-mac")->toggleType, "radio");
  for (const char* option : {"Run exit node", "Allow local network access",
                             "Allow incoming connections", "Use Larkmesh DNS Setting",
                             "Use Larkmesh subnets", "Start on login", "Run unattended"}) {
    ASSERT_TRUE(menu.Find(Text(option))) << option;
    EXPECT_EQ(menu.Find(Text(option))->toggleType, "checkmark") << option;
  }
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOnline"; }, kPatience))
      << StatusImage(item);
  DevdState st;
  EXPECT_TRUE(Eventually(
      [&] {
        st = StateOf(*devd);
        return st.State == "Running";
      },
      kPatience));
  EXPECT_TRUE(st.WantRunning);
  EXPECT_EQ(st.ExitNodeID, "");
  ScreenshotOfMenu(s, "gui-e2e-2-running-devices", menu, Text("Network Devices"));

  // ---- Disconnect, then Connect ----
  ASSERT_FALSE(Click(item, menu, Text("Disconnect")));
  EXPECT_TRUE(Eventually(
      [&] {
        st = StateOf(*devd);
        return st.State == "Stopped" && !st.WantRunning;
      },
      kPatience))
      << "devd: " << st.State;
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
  EXPECT_TRUE(Eventually(
      [&] {
        st = StateOf(*devd);
        return st.State == "Running" && st.WantRunning;
      },
      kPatience))
      << "devd: " << st.State;
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        return IsShown(m, Text("Disconnect")) && !IsShown(m, Text("Connect")) &&
               !IsShown(m, Text("Connecting..."));
      },
      "Disconnect again", kPatience);
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOnline"; }, kPatience))
      << StatusImage(item);

  // ---- choosing the exit node ----
  ASSERT_FALSE(Click(item, menu, "living-room-mac"));
  EXPECT_TRUE(Eventually(
      [&] {
        st = StateOf(*devd);
        return !st.ExitNodeID.empty();
      },
      kPatience))
      << "devd never got an exit node";
  EXPECT_EQ(st.State, "Running");
  // The program sent the choice itself (the daemon did not pick it).
  EXPECT_NE(devd->proc().Err().find("SetPrefs Prefs{"), std::string::npos);
  EXPECT_NE(devd->proc().Err().find(" exit=" + st.ExitNodeID + " "), std::string::npos)
      << Tail(devd->proc().Err());
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        return Checked(m.Find("living-room-mac")) && !Checked(m.Find(Text("None")));
      },
      "the exit node checked", kPatience);
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconForward"; }, kPatience))
      << StatusImage(item);
  ScreenshotOfMenu(s, "gui-e2e-3-exit-node", menu, Text("Exit Node"));

  // ---- a second launch hands over to the running instance and ends ----
  const std::string channel = base::Sprintf("larkmesh-main-event-%d", int64_t(pid));
  EXPECT_TRUE(Eventually([&] { return IsFifo("/tmp/" + channel); }, kPatience))
      << "no /tmp/" << channel;
  {
    MUST(second, Child::Start(s.dir + "/gui-second", {LM_GUI_PATH}, gui->env()));
    std::optional<int> status = second->Wait(10s);
    EXPECT_EQ(status, 0) << Tail(second->Err());
    EXPECT_NE(second->Err().find("send gui event " + channel + ", invoked=yes"), std::string::npos)
        << second->Err();
  }
  EXPECT_TRUE(gui->proc().Running());
  EXPECT_EQ(ReadFile(s.dir + "/home/.config/LarkmeshGUI/running.lock.pid"), std::to_string(pid));

  // Nothing unexpected on the way, but for the tray bridge making its item
  // again when it missed the host (a race inside the indicator library that
  // the bridge repairs).
  for (const std::string& line : Lines(gui->proc().Err())) {
    if (line.find("did not register with the tray host") != std::string::npos) continue;
    EXPECT_EQ(line.find("[unexpected]"), std::string::npos) << line;
  }

  // ---- SIGTERM ends it with status 0 and removes its channel ----
  EXPECT_TRUE(Eventually([&] { return IsFifo("/tmp/" + channel); }, kPatience))
      << "the channel was not opened again after the hand-over";
  gui->proc().Signal(SIGTERM);
  EXPECT_EQ(gui->proc().Wait(kPatience), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + channel))) << channel << " is still there";

  devd->proc().Signal(SIGTERM);
  EXPECT_EQ(devd->proc().Wait(kPatience), 0);
}

// A daemon that needs a log-in: "Log in..." instead of Connect and Disconnect,
// and the connecting animation.
TEST(GuiE2E, LogInOfferedWhileTheDaemonNeedsIt) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "office", {}));
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}));
  LogsOnFailure logs{
      {{"larkmesh-gui", gui->proc().errPath()}, {"larkmesh-devd", devd->proc().errPath()}}};

  MUST(item, gui->WaitForItem(kPatience));
  const std::vector<std::string> loginMenu = menus::NeedsLogin();
  MenuNode menu = WaitForMenu(
      item, [&](const MenuNode& m) { return Shown(m) == loginMenu; }, "the log-in entry",
      kPatience);
  ASSERT_TRUE(menu.Find(Text("Log in...")));
  EXPECT_TRUE(menu.Find(Text("Log in..."))->enabled);
  EXPECT_EQ(StateOf(*devd).State, "NeedsLogin");
  // The animation shows both frames in turn.
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOffline1"; }, kPatience))
      << StatusImage(item);
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOffline2"; }, kPatience))
      << StatusImage(item);
  ScreenshotOfMenu(s, "gui-e2e-4-needs-login");

  gui->proc().Signal(SIGTERM);
  EXPECT_EQ(gui->proc().Wait(kPatience), 0);
}

// ---- the desktop window ----

bool ActiveIsWindow() {
  auto t = ActiveWindowTitle();
  return t.ok() && *t == kWindowTitle;
}

// Another application takes the focus.
std::unique_ptr<Child> StealFocus(const Scratch& s, const std::string& name) {
  auto other = Child::Start(s.dir + "/" + name, {"xmessage", "-title", name, name}, {});
  if (!other.ok()) return nullptr;
  Eventually(
      [&] {
        auto t = ActiveWindowTitle();
        return t.ok() && *t == name;
      },
      kPatience);
  return std::move(*other);
}

// The program's window's property `name` as xprop prints it after "= " (with
// `format`, e.g. "32c", as numbers); "" when there is no such window or
// property.
std::string WindowProperty(const std::string& name, const std::string& format = "") {
  auto ws = ManagedWindows();
  if (!ws.ok()) return "";
  for (const ManagedWindow& w : *ws) {
    if (w.title != kWindowTitle) continue;
    std::vector<std::string> argv = {"xprop", "-id", w.id, "-notype"};
    if (!format.empty()) argv.push_back(format);
    argv.push_back(name);
    auto r = Exec(argv);
    if (!r.ok() || r->status != 0) return "";
    size_t eq = r->out.find(" = ");
    if (eq == std::string::npos) return "";
    std::string v = r->out.substr(eq + 3);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  return "";
}

// Whether the window's icon (_NET_WM_ICON) is the application's: an image of
// at least 16 x 16 pixels, a good part of them the blue of its tile.
bool WindowHasAppIcon() {
  std::istringstream in(WindowProperty("_NET_WM_ICON", "32c"));
  std::vector<uint64_t> v;
  for (std::string n; std::getline(in, n, ',');) v.push_back(std::stoull(n));
  if (v.size() < 2 || v[0] < 16 || v[1] < 16 || v.size() < 2 + v[0] * v[1]) return false;
  uint64_t blue = 0;
  for (uint64_t i = 0; i < v[0] * v[1]; i++) {
    uint64_t argb = v[2 + i];
    int r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
    if ((argb >> 24) > 0xf0 && std::abs(r - 0x2f) < 24 && std::abs(g - 0x6f) < 24 &&
        std::abs(b - 0xde) < 24) {
      blue++;
    }
  }
  return blue * 3 > v[0] * v[1];
}

// The window process's exit status (it is reparented to this process, a
// subreaper, once its parent is gone); nothing when it runs past the limit.
std::optional<int> WaitOrphan(int pid, std::chrono::milliseconds limit) {
  std::optional<int> status;
  Eventually(
      [&] {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0 && kill(pid, 0) != 0) status = -2;  // not ours to reap, but gone
        return status.has_value();
      },
      limit);
  return status;
}

TEST(GuiE2E, DesktopWindowOpensComesForwardAndEndsWithTheProgram) {
  ASSERT_FALSE(session->StartWindowManager());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  // Without "-startup" the window opens at start, with the launch's
  // activation token (an X11 startup id here).
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {}, "gui",
                              {"DESKTOP_STARTUP_ID=e2e-first-launch"}));
  LogsOnFailure logs{{{"larkmesh-gui", gui->proc().errPath()}, {"larkmesh-devd", devd->proc().errPath()}}};
  MUST(item, gui->WaitForItem(kPatience));

  // ---- a window titled with the product's name, the page running ----
  std::vector<int> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = WindowPids()).size() == 1; }, kPatience));
  const int windowPid = pids[0];
  EXPECT_NE(windowPid, gui->proc().pid());
  ASSERT_TRUE(Eventually(
      [&] { return gui->proc().Err().find("appStartWatchNotifications called") != std::string::npos; },
      kPatience));
  std::this_thread::sleep_for(2s);  // the first notifications drawn
  ASSERT_FALSE(session->Screenshot(ShotPath("gui-e2e-window")));
  std::cout << "screenshot: " << ShotPath("gui-e2e-window") << "\n";

  // ---- it comes to the front once shown, and belongs to the program ----
  EXPECT_TRUE(Eventually(ActiveIsWindow, kPatience)) << "the new window did not come forward";
  EXPECT_EQ(WindowProperty("WM_CLASS"), R"("com.larkmesh.gui", "com.larkmesh.gui")");
  EXPECT_TRUE(WindowHasAppIcon()) << "the window does not show the application's icon";
  EXPECT_EQ(WindowProperty("_NET_STARTUP_ID"), R"("e2e-first-launch")");

  // ---- Open GUI while it is open brings it forward, no second window ----
  MenuNode menu = WaitForMenu(
      item, [](const MenuNode& m) { return m.Find(Text("Open GUI")); }, "Open GUI", kPatience);
  {
    auto other = StealFocus(s, "other-1");
    ASSERT_TRUE(other);
    EXPECT_FALSE(ClickOpenGUI(item, menu, Text("Open GUI"), gui->proc(), ActiveIsWindow, kPatience))
        << "Open GUI did not bring the window forward";
    EXPECT_EQ(WindowPids(), std::vector<int>{windowPid});
  }
  // ---- a second launch brings it forward too ----
  {
    auto other = StealFocus(s, "other-2");
    ASSERT_TRUE(other);
    std::vector<std::string> env = gui->env();
    env.push_back("XDG_ACTIVATION_TOKEN=e2e-second-launch");
    MUST(second, Child::Start(s.dir + "/gui-second", {LM_GUI_PATH}, env));
    EXPECT_EQ(second->Wait(kPatience), 0);
    EXPECT_TRUE(Eventually(ActiveIsWindow, kPatience)) << "a second launch did not focus the window";
    EXPECT_EQ(WindowPids(), std::vector<int>{windowPid});
    // The launch's token reached the window.
    EXPECT_TRUE(Eventually(
        [] { return WindowProperty("_NET_STARTUP_ID") == R"("e2e-second-launch")"; }, kPatience))
        << WindowProperty("_NET_STARTUP_ID");
  }

  // ---- closing the window leaves the tray; Open GUI opens a new one ----
  auto r = Exec({"wmctrl", "-c", kWindowTitle});
  ASSERT_TRUE(r.ok() && r->status == 0);
  ASSERT_TRUE(Eventually([&] { return gui->proc().Err().find("gui exited") != std::string::npos; },
                         kPatience));
  EXPECT_TRUE(gui->proc().Running());
  // Opened while another application is active, the new window comes to the
  // front once it is shown. (A click within 500 ms of the last one, or before
  // the ended window has left the launch slot, opens nothing: the program says
  // so, and is asked again.)
  auto other = StealFocus(s, "other-3");
  ASSERT_TRUE(other);
  ASSERT_FALSE(ClickOpenGUI(
      item, menu, Text("Open GUI"), gui->proc(),
      [&] {
        pids = WindowPids();
        return pids.size() == 1 && pids[0] != windowPid;
      },
      kPatience));
  const int secondWindow = pids[0];
  EXPECT_TRUE(Eventually(ActiveIsWindow, kPatience)) << "the reopened window did not come forward";

  // ---- Exit from the tray ends the window process too ----
  ASSERT_TRUE(Eventually(
      [&] {
        std::string err = gui->proc().Err();
        size_t first = err.find("appStartWatchNotifications called");
        return first != std::string::npos &&
               err.find("appStartWatchNotifications called", first + 1) != std::string::npos;
      },
      kPatience));
  ASSERT_FALSE(Click(item, menu, Text("Exit")));
  EXPECT_EQ(gui->proc().Wait(kPatience), 0);
  EXPECT_TRUE(Eventually([&] { return WindowPids().empty(); }, kPatience));
  auto st = WaitOrphan(secondWindow, kPatience);
  EXPECT_TRUE(st == 0 || st == -2) << (st ? *st : 99);
}

TEST(GuiE2E, KilledProgramTakesItsWindowAlong) {
  ASSERT_FALSE(session->StartWindowManager());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {}));
  LogsOnFailure logs{{{"larkmesh-gui", gui->proc().errPath()}}};
  std::vector<int> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = WindowPids()).size() == 1; }, kPatience));
  ASSERT_TRUE(Eventually(
      [&] { return gui->proc().Err().find("appStartWatchNotifications called") != std::string::npos; },
      kPatience));
  gui->proc().Signal(SIGKILL);
  auto t0 = std::chrono::steady_clock::now();
  auto st = WaitOrphan(pids[0], kPatience);
  std::cout << "window process ended "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
            << " s after the main process was killed\n";
  EXPECT_EQ(st, std::optional<int>(0));
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
