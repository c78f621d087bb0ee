// sway on Wayland as a test desktop (see desktop_session.h): wlroots'
// headless backend, waybar as the tray host, dunst, Xwayland.
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "base/fmt.h"
#include "desktop_session/desktop_session.h"
#include "desktop_session/internal.h"

namespace lm::desktop_session {

using internal::MkdirAll;
using internal::NeedPrograms;
using internal::WriteFile;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// sway refuses to start when it could take root back after dropping it, and
// so never runs as root. Preloaded, this makes that check pass in the
// compositor only: the programs it starts do not inherit it (Xwayland's
// keymap compiler, for one, must be able to set its user).
constexpr const char* kNoRootAgain = R"(#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
__attribute__((constructor)) static void compositor_only(void) { unsetenv("LD_PRELOAD"); }
int setuid(uid_t u) { (void)u; errno = EPERM; return -1; }
int setgid(gid_t g) { (void)g; errno = EPERM; return -1; }
)";

// One bar along the top with the workspaces and the tray, as sway's users
// set it up.
constexpr const char* kWaybarConfig = R"({
  "layer": "top", "position": "top", "height": 30,
  "modules-left": ["sway/workspaces"], "modules-right": ["tray"],
  "tray": {"icon-size": 20, "spacing": 8}
})";

// The value of NAME in an `env` listing.
std::string EnvValue(const std::string& listing, const std::string& name) {
  size_t at = 0;
  while ((at = listing.find(name + "=", at)) != std::string::npos) {
    if (at == 0 || listing[at - 1] == '\n') {
      size_t start = at + name.size() + 1, end = listing.find('\n', start);
      return listing.substr(start, end == std::string::npos ? end : end - start);
    }
    at++;
  }
  return "";
}

}  // namespace

base::Error DesktopSession::StartSway() {
  if (base::Error err = NeedPrograms({"sway", "swaymsg", "waybar", "grim", "wl-paste", "dunst",
                                      "dunstctl", "gjs", "Xwayland", "dbus-daemon", "cc"})) {
    return err;
  }
  char tmpl[] = "/tmp/lm-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Error::FromErrno(errno, "mkdtemp");
  dir_ = tmpl;
  const std::string runtime = dir_ + "/run", home = dir_ + "/home";
  if (base::Error err = MkdirAll(runtime, 0700)) return err;
  if (base::Error err = MkdirAll(home + "/.config/waybar", 0700)) return err;
  if (base::Error err = WriteFile(home + "/.config/waybar/config", kWaybarConfig)) return err;
  const std::string shim = dir_ + "/no-root-again.so", shimSource = dir_ + "/no-root-again.c";
  if (base::Error err = WriteFile(shimSource, kNoRootAgain)) return err;
  auto cc = Exec({"cc", "-shared", "-fPIC", "-o", shim, shimSource});
  if (!cc.ok()) return cc.error();
  if (cc->status != 0) return base::Errorf("cc: %s", cc->err);
  const std::string envFile = dir_ + "/sway-env";
  if (base::Error err = WriteFile(
          dir_ + "/sway.conf",
          base::Sprintf("output HEADLESS-1 resolution %dx%d\n"
                        "xwayland enable\n"
                        "bar {\n  swaybar_command waybar\n}\n"
                        "exec env > %s.part && mv %s.part %s\n",
                        opts_.width, opts_.height, envFile, envFile, envFile))) {
    return err;
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  for (const char* v : {"GDK_BACKEND", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "GTK_THEME"}) {
    unsetenv(v);
  }
  if (base::Error err = StartBus()) return err;
  auto sway = Spawn("sway", {"sway", "-c", dir_ + "/sway.conf"},
                    {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                     "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                     "LD_PRELOAD=" + shim});
  if (!sway.ok()) return sway.error();
  const Child swayChild = children_.back();

  // What sway gives the programs it starts.
  auto deadline = Clock::now() + 30s;
  std::string env;
  struct stat st;
  while (stat(envFile.c_str(), &st) != 0) {
    if (base::Error err = Alive(swayChild)) return err;
    if (Clock::now() > deadline) return base::Error("sway did not start its programs");
    std::this_thread::sleep_for(50ms);
  }
  {
    std::ifstream f(envFile);
    env.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  for (const char* v : {"WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK"}) {
    std::string value = EnvValue(env, v);
    if (value.empty()) return base::Errorf("sway gives its programs no %s", v);
    setenv(v, value.c_str(), 1);
  }
  display_ = getenv("DISPLAY");
  // waybar's tray is the host (and the watcher).
  if (base::Error err = WaitForBusName("org.kde.StatusNotifierWatcher", 30s)) return err;
  return StartNotifications();
}

base::Result<std::vector<DesktopWindow>> DesktopSession::SwayWindows() {
  auto r = Exec({"swaymsg", "-r", "-t", "get_tree"});
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("swaymsg get_tree: %s", r->err);
  simdjson::dom::parser parser;
  simdjson::dom::element tree;
  if (parser.parse(r->out).get(tree)) return base::Errorf("swaymsg get_tree: %q", r->out);
  std::vector<DesktopWindow> out;
  // Windows are the leaves with a process; tiled and floating ones alike.
  std::function<void(simdjson::dom::element)> walk = [&](simdjson::dom::element node) {
    int64_t pid = 0;
    if (!node["pid"].get(pid) && pid > 0) {
      DesktopWindow w;
      std::string_view title, appId;
      w.pid = static_cast<int>(pid);
      std::ignore = node["name"].get(title);
      std::ignore = node["focused"].get(w.focused);
      if (node["app_id"].get(appId)) std::ignore = node["window_properties"]["class"].get(appId);
      w.title = title;
      w.appId = appId;
      out.push_back(std::move(w));
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      simdjson::dom::array children;
      if (node[key].get(children)) continue;
      for (simdjson::dom::element c : children) walk(c);
    }
  };
  walk(tree);
  return out;
}

}  // namespace lm::desktop_session
