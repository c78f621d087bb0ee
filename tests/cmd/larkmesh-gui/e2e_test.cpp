// larkmesh-gui end to end: the real program against the real development
// daemon, both started as child processes, on a virtual desktop with a
// StatusNotifierItem host (xfce4-panel) and a notification service (dunst).
// The tray is read and clicked over D-Bus as the host does it; devd's state is
// read from its /state page; the host's own rendering of the open menu is
// saved as screenshots (LM_E2E_SCREENSHOT_DIR) and checked to show a menu.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "base/base.h"
#include "base/json_read.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "desktop_session/desktop_session.h"
#include "version/version.h"

extern char** environ;

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;
using Clock = std::chrono::steady_clock;
using lang::Text;
using lang::Textf;

// Bound for anything that must happen "soon" (the program runs under the
// sanitizers, and reconnects to a late daemon with a growing pause).
constexpr auto kPatience = 30s;

DesktopSession* session = nullptr;

struct SessionEnv : ::testing::Environment {
  void SetUp() override {
    session = new DesktopSession({.tray = Tray::kStatusNotifier, .notifications = true});
    base::Error err = session->Start();
    ASSERT_FALSE(err) << "the virtual desktop did not start: " << err.Text();
  }
  void TearDown() override {
    delete session;
    session = nullptr;
  }
};
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new SessionEnv);

// Polls pred every 50 ms until it holds or the limit passes.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(kPatience)) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- child processes ----

// A program started by the test: standard input from /dev/null, standard
// output and error into files, SIGTERM when the test process dies. Ended
// (SIGTERM, then SIGKILL) when it goes out of scope.
class Child {
 public:
  // env entries ("NAME=value") replace the test's variables of that name.
  static std::unique_ptr<Child> Start(const std::string& logBase, std::vector<std::string> argv,
                                      const std::vector<std::string>& env) {
    auto c = std::unique_ptr<Child>(new Child);
    c->outPath_ = logBase + ".out";
    c->errPath_ = logBase + ".err";
    std::vector<std::string> envv;
    for (char** e = environ; *e; e++) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& r : env) {
        if (kv.substr(0, kv.find('=') + 1) == r.substr(0, r.find('=') + 1)) replaced = true;
      }
      if (!replaced) envv.emplace_back(kv);
    }
    envv.insert(envv.end(), env.begin(), env.end());
    auto cs = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto cargv = cs(argv);
    auto cenv = cs(envv);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(c->outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(c->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(in);
    close(out);
    close(err);
    c->pid_ = pid;
    return c;
  }

  ~Child() {
    if (!Running()) return;
    Signal(SIGTERM);
    if (!Wait(5s)) {
      Signal(SIGKILL);
      (void)Wait(5s);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    if (Running()) kill(pid_, sig);
  }
  bool Running() {
    if (status_) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return !status_;
  }
  // The exit status once the process ends within the limit (-1: ended by a
  // signal); nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    (void)Eventually([&] { return !Running(); }, limit);
    return status_;
  }
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }
  const std::string& errPath() const { return errPath_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// The last lines of a log, for failure messages.
std::string Tail(const std::string& text, size_t lines = 40) {
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; n++) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// A scratch directory with short paths (a socket path must fit in 108 bytes).
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/lm-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/home/.config");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

// ---- the development daemon ----

struct DevdState {
  std::string State;
  std::string LoginName;
  bool WantRunning = false;
  std::string ExitNodeID;

  static constexpr auto JsonFields() {
    using T = DevdState;
    return std::tuple{base::JsonMember("State", &T::State),
                      base::JsonMember("LoginName", &T::LoginName),
                      base::JsonMember("WantRunning", &T::WantRunning),
                      base::JsonMember("ExitNodeID", &T::ExitNodeID)};
  }
};

// The body of a plain HTTP/1.0 GET on 127.0.0.1:port, or an error.
base::Result<std::string> HTTPGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return base::Error::FromErrno(e, "connect");
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t body = resp.find("\r\n\r\n");
  if (!resp.starts_with("HTTP/1.1 200 ") || body == std::string::npos) {
    return base::Errorf("GET %s: %q", path, resp);
  }
  return resp.substr(body + 4);
}

class Devd {
 public:
  Devd(const Scratch& s, const std::string& socket, const std::string& scenario) {
    proc_ = Child::Start(s.dir + "/devd",
                         {LM_DEVD_PATH, "--socket", socket, "--scenario", scenario}, {});
    bool ready = Eventually(
        [&] { return proc_->Out().find("ready\n") != std::string::npos || !proc_->Running(); });
    std::string out = proc_->Out();
    constexpr std::string_view kPage = "log-in page: http://127.0.0.1:";
    size_t at = out.find(kPage);
    if (!ready || at == std::string::npos || out.find("ready\n") == std::string::npos) {
      ADD_FAILURE() << "devd did not start; its output: " << out << "\nits log: " << proc_->Err();
      return;
    }
    port_ = std::atoi(out.c_str() + at + kPage.size());
  }

  // devd's state as its /state page tells it.
  DevdState State() const {
    DevdState st;
    auto body = HTTPGet(port_, "/state");
    if (!body.ok()) {
      st.State = "(unreadable: " + body.error().Text() + ")";
      return st;
    }
    if (base::Error err = base::Unmarshal(*body, st)) st.State = "(undecodable: " + *body + ")";
    return st;
  }
  bool Ok() const { return port_ > 0; }
  Child& proc() { return *proc_; }

 private:
  std::unique_ptr<Child> proc_;
  int port_ = 0;
};

// ---- the program ----

class Gui {
 public:
  Gui(const Scratch& s, const std::string& socket, std::vector<std::string> args,
      const std::string& logName = "gui")
      : env_({"HOME=" + s.dir + "/home", "XDG_CONFIG_HOME=" + s.dir + "/home/.config",
              "LM_DAEMON_SOCKET=" + socket}) {
    args.insert(args.begin(), LM_GUI_PATH);
    proc_ = Child::Start(s.dir + "/" + logName, args, env_);
  }
  Child& proc() { return *proc_; }
  const std::vector<std::string>& env() const { return env_; }

  // Its status item, once the watcher lists it.
  std::optional<StatusItem> WaitForItem() {
    std::optional<StatusItem> found;
    Eventually([&] {
      auto items = RegisteredStatusItems();
      if (!items.ok()) return false;
      for (const StatusItem& it : *items) {
        auto pid = BusNameOwnerPID(it.service);
        if (pid.ok() && *pid == proc_->pid()) found = it;
      }
      return found.has_value() || !proc_->Running();
    });
    return found;
  }

 private:
  std::vector<std::string> env_;
  std::unique_ptr<Child> proc_;
};

// ---- the menu over D-Bus ----

// The top-level entries that show: their labels, "---" for separators.
std::vector<std::string> Shown(const MenuNode& m) {
  std::vector<std::string> out;
  for (const MenuNode& c : m.children) {
    if (c.visible) out.push_back(c.type == "separator" ? "---" : c.label);
  }
  return out;
}

bool IsShown(const MenuNode& m, const std::string& label) {
  const MenuNode* n = m.Find(label);
  return n && n->visible;
}

bool Checked(const MenuNode* n) {
  return n && n->toggleType == "checkmark" && n->toggleState == 1;
}

// Waits until the exported menu satisfies pred; the last layout seen.
MenuNode WaitForMenu(const StatusItem& item, const std::function<bool(const MenuNode&)>& pred,
                     const std::string& what) {
  MenuNode last;
  bool ok = Eventually([&] {
    auto m = MenuLayout(item);
    if (!m.ok()) return false;
    last = *m;
    return pred(last);
  });
  if (!ok) ADD_FAILURE() << "the menu never showed " << what << "; last seen:\n" << last.Outline();
  return last;
}

base::Error Click(const StatusItem& item, const MenuNode& menu, const std::string& label) {
  const MenuNode* n = menu.Find(label);
  if (!n) return base::Errorf("no entry %q in the menu", label);
  return ClickMenuEntry(item, n->id);
}

// ---- the status image ----

// Which of the status images the item shows: the name of the asset whose
// alpha channel the icon file has (template images are tinted, so only the
// alpha counts); "unknown ..." otherwise.
std::string StatusImage(const StatusItem& item) {
  auto dir = StatusItemProperty(item, "IconThemePath");
  auto name = StatusItemProperty(item, "IconName");
  if (!dir.ok() || !name.ok()) return "unknown (no icon properties)";
  std::string path = *dir + "/" + *name + ".png";
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!shown) return "unknown (unreadable " + path + ")";
  auto alpha = [](GdkPixbuf* p) {
    std::vector<uint8_t> a;
    if (gdk_pixbuf_get_n_channels(p) != 4) return a;
    const guchar* px = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < gdk_pixbuf_get_height(p); y++) {
      for (int x = 0; x < gdk_pixbuf_get_width(p); x++) a.push_back(px[y * stride + x * 4 + 3]);
    }
    return a;
  };
  std::vector<uint8_t> want = alpha(shown);
  g_object_unref(shown);
  for (const char* candidate : {"IconOffline", "IconOffline1", "IconOffline2", "IconOnline",
                                "IconForward", "IconOfflineWarn"}) {
    assets::Image png = assets::ByName(candidate);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    bool same = p && alpha(p) == want;
    g_object_unref(loader);
    if (same) return candidate;
  }
  return "unknown (" + path + ")";
}

// ---- the menu on screen ----

constexpr const char* kPanelBackground = "#f6f5f4";
constexpr const char* kRootBackground = "#000000";
// Where menus open: below the panel, left half (notifications show at the
// top right).
constexpr int kMenuTop = 34, kMenuWidth = 640, kMenuHeight = 800 - kMenuTop;

std::string ShotPath(const std::string& name) {
  fs::create_directories(LM_E2E_SCREENSHOT_DIR);
  return std::string(LM_E2E_SCREENSHOT_DIR) + "/" + name + ".png";
}

base::Result<Pixels> ShotPixels(const std::string& path, int x, int y, int w, int h,
                                const char* background) {
  if (base::Error err = session->Screenshot(path)) return err;
  return PixelsUnlike(path, x, y, w, h, background);
}

// The host's menu, opened with a click on the panel icon and walked with the
// keyboard as a user does.
class ScreenMenu {
 public:
  explicit ScreenMenu(std::string scratchShot) : scratch_(std::move(scratchShot)) {}
  ~ScreenMenu() { Close(); }

  // Clicks the icon and waits until the menu shows.
  bool Open() {
    Pixels icon;
    if (!Eventually([&] {
          auto p = ShotPixels(scratch_, 0, 0, 1280, 30, kPanelBackground);
          if (p.ok()) icon = *p;
          return p.ok() && icon.count >= 40;
        })) {
      ADD_FAILURE() << "no icon on the panel";
      return false;
    }
    auto click = Exec({"xdotool", "mousemove", std::to_string(icon.centerX()),
                       std::to_string(icon.centerY()), "click", "1"});
    if (!click.ok() || click->status != 0) {
      ADD_FAILURE() << "xdotool click failed";
      return false;
    }
    open_ = true;
    // A menu: a large light box below the panel.
    if (!Eventually([&] {
          auto p = ShotPixels(scratch_, 0, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
          if (p.ok()) box_ = *p;
          return p.ok() && box_.count > 5000;
        })) {
      ADD_FAILURE() << "the menu did not open (" << box_.count << " pixels)";
      return false;
    }
    return true;
  }

  // Selects the top-level entry with the keyboard and opens its sub-menu;
  // waits until the sub-menu shows next to the menu.
  bool OpenSubMenu(const MenuNode& menu, const std::string& label) {
    // The keyboard visits the entries that show and can be chosen.
    int downs = 0;
    bool found = false;
    for (const MenuNode& c : menu.children) {
      if (!c.visible || !c.enabled || c.type == "separator") continue;
      downs++;
      if (c.label == label) {
        found = true;
        break;
      }
    }
    if (!found) {
      ADD_FAILURE() << "no entry " << label << " to open";
      return false;
    }
    std::vector<std::string> keys = {"xdotool", "key", "--delay", "80"};
    for (int i = 0; i < downs; i++) keys.push_back("Down");
    keys.push_back("Right");
    auto r = Exec(keys);
    if (!r.ok() || r->status != 0) {
      ADD_FAILURE() << "xdotool key failed";
      return false;
    }
    int x = box_.right + 2;
    Pixels sub;
    if (!Eventually([&] {
          auto p = ShotPixels(scratch_, x, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
          if (p.ok()) sub = *p;
          return p.ok() && sub.count > 2000;
        })) {
      ADD_FAILURE() << "the sub-menu of " << label << " did not open";
      return false;
    }
    return true;
  }

  // Saves the screen as it is now and prints where.
  void Save(const std::string& name) {
    std::string path = ShotPath(name);
    base::Error err = session->Screenshot(path);
    EXPECT_FALSE(err) << err.Text();
    // The saved picture shows the open menu, not an empty screen.
    auto p = PixelsUnlike(path, 0, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
    EXPECT_TRUE(p.ok() && p->count > 5000) << path << " shows no menu";
    std::cout << "screenshot: " << path << std::endl;
  }

  // Closes the menu (and any sub-menu) and waits until it is gone.
  void Close() {
    if (!open_) return;
    open_ = false;
    bool closed = Eventually(
        [&] {
          (void)Exec({"xdotool", "key", "Escape"});
          auto p = ShotPixels(scratch_, 0, kMenuTop, kMenuWidth, kMenuHeight, kRootBackground);
          return p.ok() && p->count == 0;
        },
        10s);
    EXPECT_TRUE(closed) << "the menu did not close";
  }

 private:
  std::string scratch_;
  Pixels box_;
  bool open_ = false;
};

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
  Gui gui(s, socket, {"-startup"});
  LogsOnFailure logs{{{"larkmesh-gui", gui.proc().errPath()}}};
  const pid_t pid = gui.proc().pid();

  // ---- the daemon is down ----
  std::optional<StatusItem> found = gui.WaitForItem();
  ASSERT_TRUE(found) << "the program's status item never registered";
  const StatusItem item = *found;
  const std::string version = Textf("Version %s", version::Short());
  // The menu is exported as it is built: wait for all of it.
  const std::vector<std::string> downMenu = {Text("Open GUI"),
                                             Text("Larkmesh socket connecting"),
                                             "---",
                                             "---",
                                             "---",
                                             "---",
                                             Text("Exit Node"),
                                             Text("Preferences"),
                                             Text("Admin Console..."),
                                             version,
                                             "---",
                                             Text("Exit")};
  MenuNode menu = WaitForMenu(
      item, [&](const MenuNode& m) { return Shown(m) == downMenu; },
      "the entries of an unreachable daemon");
  ASSERT_TRUE(menu.Find(Text("Larkmesh socket connecting")));
  EXPECT_FALSE(menu.Find(Text("Larkmesh socket connecting"))->enabled);
  EXPECT_EQ(StatusImage(item), "IconOfflineWarn");
  {
    ScreenMenu shot(s.dir + "/screen.png");
    ASSERT_TRUE(shot.Open());
    shot.Save("gui-e2e-1-daemon-down");
  }

  // ---- the daemon comes up: running, with devices and an exit node ----
  Devd devd(s, socket, "home");
  ASSERT_TRUE(devd.Ok());
  logs.files.emplace_back("larkmesh-devd", devd.proc().errPath());
  const std::string thisDevice = Textf("This device: %s (%s)", "jing-laptop", "100.64.12.7");
  const std::vector<std::string> runningMenu = {Text("Open GUI"),
                                                Text("Disconnect"),
                                                "---",
                                                "---",
                                                "chen.jing@example.com@github",
                                                "---",
                                                thisDevice,
                                                Text("Network Devices"),
                                                "---",
                                                Text("Exit Node"),
                                                Text("Preferences"),
                                                Text("Admin Console..."),
                                                version,
                                                "---",
                                                Text("Exit")};
  const std::vector<std::string> deviceNames = {
      "Living-Room-Mac.local", "home-nas",    "妈妈的iPad", "jing-iphone",
      "dad-windows-pc",        "raspberrypi", "pixel-7",    "li-lei-workstation"};
  const std::vector<std::string> exitEntries = {
      Text("Run exit node"), Text("Allow local network access"), Text("Select exit nodes"),
      Text("None"), "living-room-mac"};
  menu = WaitForMenu(
      item,
      [&](const MenuNode& m) {
        const MenuNode* devices = m.Find(Text("Network Devices"));
        const MenuNode* exits = m.Find(Text("Exit Node"));
        return Shown(m) == runningMenu && devices && Shown(*devices) == deviceNames && exits &&
               Shown(*exits) == exitEntries;
      },
      "the running network with its devices and exit node");
  const MenuNode* devices = menu.Find(Text("Network Devices"));
  ASSERT_TRUE(devices);
  for (const MenuNode& d : devices->children) EXPECT_TRUE(d.hasIcon) << d.label;
  ASSERT_TRUE(menu.Find(Text("Exit Node")));
  EXPECT_TRUE(menu.Find(Text("Exit Node"))->enabled);
  EXPECT_TRUE(Checked(menu.Find(Text("None"))));
  EXPECT_FALSE(Checked(menu.Find("living-room-mac")));
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOnline"; })) << StatusImage(item);
  DevdState st = devd.State();
  EXPECT_EQ(st.State, "Running");
  EXPECT_TRUE(st.WantRunning);
  EXPECT_EQ(st.ExitNodeID, "");
  {
    ScreenMenu shot(s.dir + "/screen.png");
    ASSERT_TRUE(shot.Open());
    ASSERT_TRUE(shot.OpenSubMenu(menu, Text("Network Devices")));
    shot.Save("gui-e2e-2-running-devices");
  }

  // ---- Disconnect, then Connect ----
  ASSERT_FALSE(Click(item, menu, Text("Disconnect")));
  EXPECT_TRUE(Eventually([&] {
    st = devd.State();
    return st.State == "Stopped" && !st.WantRunning;
  })) << "devd: "
      << st.State;
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        const MenuNode* connect = m.Find(Text("Connect"));
        return connect && connect->visible && connect->enabled && !IsShown(m, Text("Disconnect"));
      },
      "Connect instead of Disconnect");
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOffline"; })) << StatusImage(item);

  ASSERT_FALSE(Click(item, menu, Text("Connect")));
  EXPECT_TRUE(Eventually([&] {
    st = devd.State();
    return st.State == "Running" && st.WantRunning;
  })) << "devd: "
      << st.State;
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        return IsShown(m, Text("Disconnect")) && !IsShown(m, Text("Connect")) &&
               !IsShown(m, Text("Connecting..."));
      },
      "Disconnect again");
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOnline"; })) << StatusImage(item);

  // ---- choosing the exit node ----
  ASSERT_FALSE(Click(item, menu, "living-room-mac"));
  EXPECT_TRUE(Eventually([&] {
    st = devd.State();
    return !st.ExitNodeID.empty();
  })) << "devd never got an exit node";
  EXPECT_EQ(st.State, "Running");
  EXPECT_NE(devd.proc().Err().find("SetPrefs"), std::string::npos);
  menu = WaitForMenu(
      item,
      [](const MenuNode& m) {
        return Checked(m.Find("living-room-mac")) && !Checked(m.Find(Text("None")));
      },
      "the exit node checked");
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconForward"; })) << StatusImage(item);
  {
    ScreenMenu shot(s.dir + "/screen.png");
    ASSERT_TRUE(shot.Open());
    ASSERT_TRUE(shot.OpenSubMenu(menu, Text("Exit Node")));
    shot.Save("gui-e2e-3-exit-node");
  }

  // ---- a second launch hands over to the running instance and ends ----
  const std::string channel = base::Sprintf("larkmesh-main-event-%d", int64_t(pid));
  EXPECT_TRUE(Eventually([&] { return IsFifo("/tmp/" + channel); })) << "no /tmp/" << channel;
  {
    auto second = Child::Start(s.dir + "/gui-second", {LM_GUI_PATH},
                               {gui.env()[0], gui.env()[1], gui.env()[2]});
    std::optional<int> status = second->Wait(10s);
    EXPECT_EQ(status, 0) << Tail(second->Err());
    EXPECT_NE(second->Err().find("send gui event " + channel + ", invoked=yes"), std::string::npos)
        << second->Err();
  }
  EXPECT_TRUE(gui.proc().Running());
  EXPECT_EQ(ReadFile(s.dir + "/home/.config/LarkmeshGUI/running.lock.pid"), std::to_string(pid));

  // ---- SIGTERM ends it with status 0 and removes its channel ----
  EXPECT_TRUE(Eventually([&] { return IsFifo("/tmp/" + channel); }))
      << "the channel was not opened again after the hand-over";
  gui.proc().Signal(SIGTERM);
  EXPECT_EQ(gui.proc().Wait(kPatience), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + channel))) << channel << " is still there";

  devd.proc().Signal(SIGTERM);
  EXPECT_EQ(devd.proc().Wait(kPatience), 0);
}

// A daemon that needs a log-in: "Log in..." instead of Connect and Disconnect,
// and the connecting animation.
TEST(GuiE2E, LogInOfferedWhileTheDaemonNeedsIt) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  Devd devd(s, socket, "office");
  ASSERT_TRUE(devd.Ok());
  Gui gui(s, socket, {"-startup"});
  LogsOnFailure logs{
      {{"larkmesh-gui", gui.proc().errPath()}, {"larkmesh-devd", devd.proc().errPath()}}};

  std::optional<StatusItem> found = gui.WaitForItem();
  ASSERT_TRUE(found) << "the program's status item never registered";
  const StatusItem item = *found;
  const std::string version = Textf("Version %s", version::Short());
  const std::vector<std::string> loginMenu = {Text("Open GUI"),
                                              Text("Log in..."),
                                              "---",
                                              "---",
                                              "---",
                                              "---",
                                              Text("Exit Node"),
                                              Text("Preferences"),
                                              Text("Admin Console..."),
                                              version,
                                              "---",
                                              Text("Exit")};
  MenuNode menu = WaitForMenu(
      item, [&](const MenuNode& m) { return Shown(m) == loginMenu; }, "the log-in entry");
  ASSERT_TRUE(menu.Find(Text("Log in...")));
  EXPECT_TRUE(menu.Find(Text("Log in..."))->enabled);
  EXPECT_EQ(devd.State().State, "NeedsLogin");
  // The animation shows both frames in turn.
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOffline1"; })) << StatusImage(item);
  EXPECT_TRUE(Eventually([&] { return StatusImage(item) == "IconOffline2"; })) << StatusImage(item);
  {
    ScreenMenu shot(s.dir + "/screen.png");
    ASSERT_TRUE(shot.Open());
    shot.Save("gui-e2e-4-needs-login");
  }

  gui.proc().Signal(SIGTERM);
  EXPECT_EQ(gui.proc().Wait(kPatience), 0);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
