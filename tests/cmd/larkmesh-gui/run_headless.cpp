// The headless half of scripts/run: starts a virtual desktop (Xvfb, a session
// bus, xfce4-panel as tray host, dunst; or GNOME Shell or sway on Wayland, see
// desktop_session.h), larkmesh-devd with a scenario and
// larkmesh-gui against it, waits until the menu has settled, opens it (and the
// device and exit-node sub-menus when they show), opens the desktop window from
// the menu and, when the page shows the main view, its device list, settings
// and exit-node screens (clicked through with the pointer; the page is the
// program's own, with the read-only probe of page_probe.h added), saves
// screenshots and the programs' logs into a directory, prints where, and stops
// everything.
//
// On GNOME the menu is opened where the shell draws it (through the shell) and
// its overview shows the dock; on sway the bar is shown but not its menu (the
// headless seat has no pointer). The page's screens are clicked through on
// X11 only.
//
//   e2e_run_headless --shots DIR [--desktop xfce|gnome|sway] [--scenario NAME]
//                    [-- DEVD_FLAGS...]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/page_probe.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;

std::atomic<bool> g_stop{false};

extern "C" void OnStop(int) {
  g_stop = true;
  // A second Ctrl-C ends at once; the children end with this process.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

// Like Eventually, but gives up when a stop was asked for.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return Eventually([&] { return g_stop || pred(); }, limit) && !g_stop;
}

struct Args {
  std::string shots;
  std::string desktop = "xfce";
  std::string scenario = "home";
  std::vector<std::string> devdFlags;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: e2e_run_headless --shots DIR [--desktop xfce|gnome|sway] "
               "[--scenario NAME] [-- DEVD_FLAGS...]\n",
               why);
  return 2;
}

// Waits until the exported menu and devd's state stay the same for a while
// (at most 20 s; a daemon with churn never settles); the last menu seen.
MenuNode Settle(const StatusItem& item, const DevdProcess& devd) {
  MenuNode menu;
  std::string last;
  int same = 0;
  (void)WaitFor(
      [&] {
        auto m = MenuLayout(item);
        auto st = devd.State();
        if (!m.ok() || !st.ok()) return false;
        std::string now = m->Outline() + st->State;
        same = now == last ? same + 1 : 0;
        last = now;
        menu = *m;
        // 30 polls of 50 ms: one and a half seconds without a change.
        return same >= 30;
      },
      20s);
  return menu;
}

// The desktop window: the screen with it, then, when the page shows the main
// view, the window alone on each of three screens.
void ShowWindow(DesktopSession& session, const std::string& log, const std::string& dir,
                std::vector<std::pair<std::string, std::string>>& shots, int& status) {
  PageWindow window(log);
  // the first notification and status drawn, the layout settled: the main
  // view with devices, or a log-in view with its button (else, after 20 s,
  // whatever shows)
  auto first = window.WaitFor(
      [](const PageReport& r) {
        return (r.view == "auth" && !r.button.empty()) || (r.view == "main" && !r.peers.empty());
      },
      20s, 1s);
  if (g_stop) return;
  if (!first) first = window.Last();
  if (session.Screenshot(dir + "/window.png")) {
    status = 1;
  } else {
    shots.emplace_back("window.png", "the screen with the desktop window");
  }
  if (first->view != "main") {
    std::cout << "the page shows " << (first->view.empty() ? "nothing yet" : first->view)
              << ": no screens to click through" << std::endl;
    return;
  }
  if (base::Error err = window.Find(20s)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    status = 1;
    return;
  }
  struct Screen {
    const char* label;
    const char* file;
    const char* what;
  };
  for (const Screen& s : {Screen{"设备列表", "window-devices.png", "the window: device list"},
                          Screen{"选项设置", "window-settings.png", "the window: settings"},
                          Screen{"网络出口", "window-exit-node.png", "the window: exit node"}}) {
    if (g_stop) return;
    auto shown = window.Choose(s.label, 20s);
    if (!shown.ok() || window.Screenshot(dir + "/" + s.file)) {
      std::fprintf(stderr, "the window's screen %s: %s\n", s.label,
                   shown.ok() ? "no screenshot" : shown.error().Text().c_str());
      status = 1;
      continue;
    }
    shots.emplace_back(s.file, s.what);
  }
  // back to the device list, as the window opens
  (void)window.Choose("设备列表", 20s);
}

// What the shell's Eval gives; empty when it fails.
std::string Eval(DesktopSession& s, const std::string& js) {
  auto r = s.ShellEval(js);
  return r.ok() ? *r : "";
}

// The status item's menu as GNOME Shell's tray extension draws it, opened
// and closed through the shell (unsafe mode).
class GnomeMenu {
 public:
  explicit GnomeMenu(DesktopSession& s) : s_(s) {}
  ~GnomeMenu() { (void)s_.ShellEval(kButton + ".forEach(b => b.menu.close())"); }

  // Opens the menu (and the sub-menu with this label) and waits until the
  // shell shows it filled.
  base::Error Open(const std::string& sub) {
    auto r = s_.ShellEval(kButton + ".forEach(b => b.menu.open())");
    if (!r.ok()) return r.error();
    const std::string items = kButton + "[0].menu._getMenuItems()";
    const std::string subItem = items + ".find(i => i.label && i.label.text === " +
                                Quote(sub) + ")";
    if (!sub.empty()) {
      bool filled = WaitFor([&] { return Eval(s_, "!!" + subItem) == "true"; }, 10s);
      if (!filled) return base::Errorf("the shell's menu has no entry %q", sub);
      if (auto o = s_.ShellEval(subItem + ".setSubmenuShown(true)"); !o.ok()) return o.error();
    }
    bool shown = WaitFor(
        [&] {
          return Eval(s_, kButton + "[0].menu.isOpen && " + items + ".length > 3") == "true";
        },
        10s);
    return shown ? base::Error() : base::Error("the shell did not show the tray menu");
  }

 private:
  static std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }
  // The tray extension's panel buttons (one per status item).
  inline static const std::string kButton =
      "Object.entries(Main.panel.statusArea).filter(([k]) => k.startsWith('appindicator-'))"
      ".map(([, b]) => b)";
  DesktopSession& s_;
};

// GNOME's overview, which shows the dock with the running applications.
base::Error ShowDock(DesktopSession& s, const std::string& path) {
  if (auto r = s.ShellEval("Main.overview.show()"); !r.ok()) return r.error();
  bool shown = WaitFor(
      [&] {
        return Eval(s, "Main.overview.visible && !Main.overview.animationInProgress") == "true";
      },
      10s);
  base::Error err = shown ? s.Screenshot(path) : base::Error("the overview did not show");
  (void)s.ShellEval("Main.overview.hide()");
  return err;
}

int Run(const Args& args) {
  std::error_code ec;
  fs::create_directories(args.shots, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", args.shots.c_str(), ec.message().c_str());
    return 1;
  }
  Options options{.tray = Tray::kStatusNotifier, .notifications = true, .windowManager = true};
  if (args.desktop == "gnome") options = {.host = Host::kGnomeWayland};
  if (args.desktop == "sway") options = {.host = Host::kSway};
  DesktopSession session(options);
  if (base::Error err = session.Start()) {
    std::fprintf(stderr, "the virtual desktop did not start: %s\n", err.Text().c_str());
    return 1;
  }
  std::cout << "virtual desktop " << args.desktop << " (X display " << session.display()
            << ") started in " << std::chrono::duration<double>(session.startTime()).count()
            << " s" << std::endl;

  Scratch scratch;
  const std::string socket = scratch.dir + "/larkmesh.sock";
  auto devd = DevdProcess::Start(LM_DEVD_PATH, scratch.dir + "/devd", socket, args.scenario,
                                 args.devdFlags);
  if (!devd.ok()) {
    std::fprintf(stderr, "%s\n", devd.error().Text().c_str());
    return 1;
  }
  std::cout << "larkmesh-devd: scenario " << args.scenario << ", socket " << socket
            << ", log-in page http://127.0.0.1:" << (*devd)->webPort() << "/" << std::endl;
  auto page = WriteProbedLoader(scratch.dir);
  if (!page.ok()) {
    std::fprintf(stderr, "%s\n", page.error().Text().c_str());
    return 1;
  }
  auto gui = GuiProcess::Start(LM_GUI_PATH, scratch.dir, socket, {"-startup"}, "gui",
                               {"LARKMESH_DEBUG_GUI_URL=" + *page});
  if (!gui.ok()) {
    std::fprintf(stderr, "%s\n", gui.error().Text().c_str());
    return 1;
  }
  std::cout << "larkmesh-gui: started" << std::endl;

  int status = 0;
  std::vector<std::pair<std::string, std::string>> shots;  // file, what it shows
  auto save = [&](ScreenMenu& screen, const std::string& name, const std::string& what) {
    std::string path = args.shots + "/" + name;
    if (base::Error err = screen.Save(path)) {
      std::fprintf(stderr, "screenshot %s: %s\n", name.c_str(), err.Text().c_str());
      status = 1;
      return;
    }
    shots.emplace_back(name, what);
  };

  auto item = (*gui)->WaitForItem(30s);
  if (g_stop) return 130;
  if (!item.ok()) {
    std::fprintf(stderr, "%s\n", item.error().Text().c_str());
    (void)session.Screenshot(args.shots + "/screen.png");
    shots.emplace_back("screen.png", "the screen (no tray icon)");
    status = 1;
  } else {
    MenuNode menu = Settle(*item, **devd);
    if (g_stop) return 130;
    auto st = (*devd)->State();
    std::cout << "backend state: " << (st.ok() ? st->State : st.error().Text())
              << ", status image: " << StatusImage(*item) << std::endl;
    if (session.host() == Host::kGnomeWayland) {
      // The top bar, then the menu and its sub-menus where the shell draws them.
      if (!session.Screenshot(args.shots + "/panel.png")) {
        shots.emplace_back("panel.png", "the top bar with the tray icon");
      }
      for (const auto& [key, name] : {std::pair<const char*, const char*>{"", "menu.png"},
                                      {"Network Devices", "network-devices.png"},
                                      {"Exit Node", "exit-node.png"}}) {
        if (g_stop) return 130;
        const std::string label = *key ? lang::Text(key) : "";
        GnomeMenu m(session);
        if (base::Error err = m.Open(label)) {
          std::fprintf(stderr, "opening the menu %s: %s\n", key, err.Text().c_str());
          status = 1;
          continue;
        }
        if (!session.Screenshot(args.shots + "/" + name)) {
          shots.emplace_back(name, *key ? std::string("the menu with \"") + key + "\" open"
                                        : "the open tray menu");
        }
      }
    } else if (session.host() == Host::kSway) {
      if (!session.Screenshot(args.shots + "/panel.png")) {
        shots.emplace_back("panel.png", "waybar with the tray icon");
      }
      // The headless compositor's seat has no pointer for waybar to take a
      // click from: the menu is not drawn there.
      std::cout << "sway: waybar's menu is not opened (no pointer in the headless seat)"
                << std::endl;
    } else {
      ScreenMenu screen(session, scratch.dir + "/screen.png");
      if (base::Error err = screen.Open()) {
        std::fprintf(stderr, "opening the menu: %s\n", err.Text().c_str());
        status = 1;
      } else {
        save(screen, "menu.png", "the open tray menu");
      }
    }
    for (const char* key : {"Network Devices", "Exit Node"}) {
      if (g_stop) return 130;
      if (session.host() != Host::kX11) break;
      const std::string label = lang::Text(key);
      const MenuNode* entry = menu.Find(label);
      if (!entry || !entry->visible || !entry->enabled) continue;
      ScreenMenu screen(session, scratch.dir + "/screen.png");
      base::Error err = screen.Open();
      if (!err) err = screen.OpenSubMenu(menu, label);
      if (err) {
        std::fprintf(stderr, "opening %s: %s\n", key, err.Text().c_str());
        status = 1;
        continue;
      }
      std::string name = std::string(key) == "Exit Node" ? "exit-node.png" : "network-devices.png";
      save(screen, name, std::string("the menu with \"") + key + "\" open");
    }
    // The desktop window, opened from the menu as a user does.
    if (const MenuNode* open = menu.Find(lang::Text("Open GUI")); open && !g_stop) {
      (void)ClickMenuEntry(*item, open->id);
      bool shown = Eventually(
          [&] {
            return (*gui)->proc().Err().find("appStartWatchNotifications called") !=
                   std::string::npos;
          },
          60s);
      if (shown && session.host() != Host::kX11) {
        // The page is drawn; its screens are clicked through on X11 only.
        std::vector<DesktopWindow> ws;
        (void)WaitFor(
            [&] {
              auto w = session.Windows();
              if (w.ok()) ws = *w;
              return std::any_of(ws.begin(), ws.end(),
                                 [](const DesktopWindow& w) { return w.title == kWindowTitle; });
            },
            20s);
        (void)Eventually([&] { return (*gui)->proc().Err().find("appBackendStatus called") !=
                                      std::string::npos; },
                         20s);
        if (!session.Screenshot(args.shots + "/window.png")) {
          shots.emplace_back("window.png", "the screen with the desktop window");
        }
        for (const DesktopWindow& w : ws) {
          if (w.title != kWindowTitle) continue;
          std::cout << "window: app id " << w.appId << ", focused " << w.focused
                    << (w.shellApp.empty() ? "" : ", the shell's application " + w.shellApp)
                    << std::endl;
        }
        if (session.host() == Host::kGnomeWayland) {
          if (base::Error err = ShowDock(session, args.shots + "/dock.png")) {
            std::fprintf(stderr, "the dock: %s\n", err.Text().c_str());
            status = 1;
          } else {
            shots.emplace_back("dock.png", "the overview with the dock");
          }
        }
      } else if (shown) {
        ShowWindow(session, (*gui)->proc().errPath(), args.shots, shots, status);
      } else {
        std::fprintf(stderr, "the desktop window did not come up\n");
        status = 1;
      }
    }
  }

  (*gui)->proc().Signal(SIGTERM);
  (void)(*gui)->proc().Wait(10s);
  (*devd)->proc().Signal(SIGTERM);
  (void)(*devd)->proc().Wait(10s);
  fs::copy_file((*gui)->proc().errPath(), args.shots + "/larkmesh-gui.log",
                fs::copy_options::overwrite_existing, ec);
  fs::copy_file((*devd)->proc().errPath(), args.shots + "/larkmesh-devd.log",
                fs::copy_options::overwrite_existing, ec);

  std::cout << "\nscreenshots in " << fs::absolute(args.shots).string() << ":\n";
  for (const auto& [name, what] : shots) std::printf("  %-22s %s\n", name.c_str(), what.c_str());
  std::printf("  %-22s %s\n", "larkmesh-gui.log", "what the program logged");
  std::printf("  %-22s %s\n", "larkmesh-devd.log", "what the daemon received and sent");
  return status;
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui

int main(int argc, char** argv) {
  using namespace lm::cmd::larkmesh_gui;
  Args args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      args.devdFlags.assign(argv + i + 1, argv + argc);
      break;
    }
    if ((a == "--shots" || a == "--scenario" || a == "--desktop") && i + 1 < argc) {
      (a == "--shots" ? args.shots : a == "--desktop" ? args.desktop : args.scenario) = argv[++i];
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (args.shots.empty()) return Usage("--shots is required");
  if (args.desktop != "xfce" && args.desktop != "gnome" && args.desktop != "sway") {
    return Usage("--desktop is xfce, gnome or sway");
  }
  // Before any thread starts (see desktop_session.h).
  if (args.desktop == "gnome") {
    if (lm::base::Error err = lm::desktop_session::EnterPrivateMountNamespace()) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
  signal(SIGINT, OnStop);
  signal(SIGTERM, OnStop);
  return Run(args);
}
