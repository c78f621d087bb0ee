// GNOME Shell on Wayland as a test desktop (see desktop_session.h): started
// headless in a private mount namespace, driven over its session bus.
#include <gio/gio.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// The extension that makes the shell a StatusNotifierItem host; StartGnome enables it, then waits
// for org.kde.StatusNotifierWatcher on the bus.
constexpr const char* kTrayExtension = "ubuntu-appindicators@ubuntu.com";
// Test-only: the shell's unsafe mode opens its screenshot, introspection and
// Eval interfaces to any client of the session bus.
constexpr const char* kUnsafeExtension = "larkmesh-test-unsafe@larkmesh.com";
// Written as extension.js into the test extension's directory; while it is enabled it sets the
// shell's unsafe_mode flag, which ShellEval, GnomeWindows and GnomeScreenshot depend on.
constexpr const char* kUnsafeScript = R"(function init() {
  return {
    enable() { global.context.unsafe_mode = true; },
    disable() { global.context.unsafe_mode = false; },
  };
}
)";

// Process-wide: set once the mount namespace is entered, so later calls to
// EnterPrivateMountNamespace return at once.
bool privateMounts = false;

// Counts the entries of /proc/self/task, one per thread. If the directory cannot be read, the loop
// stops with the count so far (0 if it never opened), which the == 1 check then rejects.
int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

// Mounts a filesystem with no device behind it ("none" as source) at target, without set-user-id
// programs or device files; data carries mount options such as "mode=0755".
base::Error Mount(const char* type, const std::string& target, const char* data) {
  if (mount("none", target.c_str(), type, MS_NOSUID | MS_NODEV, data) != 0) {
    return base::Error::FromErrno(errno, "mount", target);
  }
  return base::Error();
}

// The text of a JSON string (the shell's Eval writes its results as JSON).
base::Result<std::string> JSONText(const std::string& json) {
  // Fails unless the whole input is one JSON string: "\"abc\"" gives abc, while "null" or "[1]"
  // give the error.
  simdjson::dom::parser parser;
  std::string_view text;
  if (parser.parse(json).get_string().get(text)) return base::Errorf("not a JSON string: %q", json);
  return std::string(text);
}

}  // namespace

base::Error EnterPrivateMountNamespace() {
  if (privateMounts) return base::Error();
  // unshare(CLONE_NEWNS) moves only the calling thread, so any other thread would stay in the
  // machine's namespace.
  if (int n = ThreadCount(); n != 1) {
    return base::Errorf(
        "a private mount namespace needs a single-threaded process (this one has %d threads): "
        "enter it from a static initializer, before other desktops start",
        n);
  }
  // Before this point the new namespace still shares propagation with the host, hence the
  // MS_PRIVATE remount that follows.
  if (unshare(CLONE_NEWNS) != 0) return base::Error::FromErrno(errno, "unshare", "CLONE_NEWNS");
  // Nothing mounted from here on reaches the machine's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Error::FromErrno(errno, "mount", "/ private");
  }
  privateMounts = true;
  return base::Error();
}

// Steps run in this order: namespace and mounts, scratch directory and extension, environment,
// system bus, session bus, shell, bus connection, extensions, overview, environment readback,
// remote desktop. Each step needs the ones before it.
base::Error DesktopSession::StartGnome() {
  if (base::Error err =
          NeedPrograms({"gnome-shell", "Xwayland", "dbus-daemon", "gjs", "wl-paste"})) {
    return err;
  }
  // The major number is cut from the output after "GNOME Shell ": "GNOME Shell 43.9" gives "43"
  // (atoi stops at the dot). Output shorter than the prefix gives atoi("") and so "0".
  auto version = Exec({"gnome-shell", "--version"});
  if (!version.ok()) return version.error();
  // "GNOME Shell 43.9"
  std::string major = std::to_string(std::atoi(
      version->out.c_str() + std::min(version->out.size(), std::string("GNOME Shell ").size())));

  // No seats (the shell takes its no-logind path), a system bus of our own,
  // and X sockets of our own.
  if (base::Error err = EnterPrivateMountNamespace()) return err;
  // A fresh /run hides the machine's seats and system bus socket, so the shell and its clients
  // find only the bus started below.
  if (base::Error err = Mount("tmpfs", "/run", "mode=0755")) return err;
  if (base::Error err = MkdirAll("/run/dbus", 0755)) return err;
  // The mount point must exist first; 01777 is world-writable with the sticky bit, like /tmp.
  if (base::Error err = MkdirAll("/tmp/.X11-unix", 01777)) return err;
  if (base::Error err = Mount("tmpfs", "/tmp/.X11-unix", "mode=1777")) return err;

  // mkdtemp replaces the six Xs with a unique suffix and creates the directory, mode 0700.
  char tmpl[] = "/tmp/lm-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Error::FromErrno(errno, "mkdtemp");
  dir_ = tmpl;
  const std::string runtime = dir_ + "/run", home = dir_ + "/home";
  const std::vector<std::string> env = {
      "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache"};
  // The user extensions directory under XDG_DATA_HOME, where the shell looks for an extension by
  // its uuid.
  const std::string extension = home + "/.local/share/gnome-shell/extensions/" + kUnsafeExtension;
  if (base::Error err = MkdirAll(runtime, 0700)) return err;
  if (base::Error err = MkdirAll(home + "/.config", 0700)) return err;
  if (base::Error err = MkdirAll(extension, 0700)) return err;
  if (base::Error err = WriteFile(extension + "/extension.js", kUnsafeScript)) return err;
  // shell-version lists only the running major, e.g. ["43"], so the shell accepts the extension as
  // made for its version.
  if (base::Error err = WriteFile(
          extension + "/metadata.json",
          base::Sprintf(R"({"uuid": "%s", "name": "Test unsafe mode", "description": )"
                        R"("Test sessions only", "shell-version": ["%s"]})",
                        kUnsafeExtension, major))) {
    return err;
  }
  // Set here, before any bus or the shell is spawned, so that every process started later sees
  // this runtime directory.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  // Drops any outer desktop's values; the shell's own WAYLAND_DISPLAY, DISPLAY and XAUTHORITY are
  // read back from it further down.
  for (const char* v : {"GDK_BACKEND", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "GTK_THEME"}) {
    unsetenv(v);
  }

  // The machine's configuration but for the change of user: a bus that
  // switched to its own user would lose the signal that ends it with this
  // process.
  const std::string sysConfig = dir_ + "/system-bus.conf";
  if (base::Error err = WriteFile(sysConfig, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/system.conf</include>
  <user>root</user>
</busconfig>
)")) {
    return err;
  }
  // --nofork keeps the daemon the spawned process whose PID the session stops; --nopidfile writes
  // no PID file.
  auto sys = Spawn("dbus-system",
                   {"dbus-daemon", "--config-file=" + sysConfig, "--nofork", "--nopidfile"}, {});
  if (!sys.ok()) return sys.error();
  // Polls every 20 ms for the socket for up to 10 s, failing early if the daemon (the newest
  // child) has exited.
  auto deadline = Clock::now() + 10s;
  struct stat st;
  while (stat("/run/dbus/system_bus_socket", &st) != 0) {
    if (base::Error err = Alive(children_.back())) return err;
    if (Clock::now() > deadline) return base::Error("the system bus did not start");
    std::this_thread::sleep_for(20ms);
  }
  // Services started on demand (settings, the notification service) share
  // the session's home.
  if (base::Error err = StartBus(env)) return err;
  std::vector<std::string> shellEnv = env;
  shellEnv.push_back("XDG_SESSION_TYPE=wayland");
  // The virtual monitor takes the Options size, e.g. "1280x800" by default.
  auto shell = Spawn("gnome-shell",
                     {"gnome-shell", "--headless", "--wayland", "--virtual-monitor",
                      base::Sprintf("%dx%d", opts_.width, opts_.height)},
                     shellEnv);
  if (!shell.ok()) return shell.error();

  GError* gerr = nullptr;
  // Connects to the session bus StartBus started (bus_), registering as a bus client, so that
  // later ShellCalls and the remote-desktop session go through this one connection.
  shellBus_ = g_dbus_connection_new_for_address_sync(
      bus_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (!shellBus_) {
    base::Error err = base::Errorf("connecting to the session bus: %s", gerr->message);
    g_error_free(gerr);
    return err;
  }
  // If the bus goes away, the connection closes without ending this test process.
  g_dbus_connection_set_exit_on_close(shellBus_, FALSE);

  // The shell answers on the bus a little after it takes its name.
  deadline = Clock::now() + 60s;
  // Keeps the latest failure so that a timeout reports why the last attempt failed.
  base::Error last;
  for (const char* uuid : {kTrayExtension, kUnsafeExtension}) {
    for (;;) {
      // Retries until the shell both answers and returns true. Early calls fail while the shell
      // has its name but does not yet serve the interface.
      auto r = ShellCall("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                         "EnableExtension", g_variant_new("(s)", uuid), "(b)");
      if (r.ok()) {
        gboolean ok = FALSE;
        g_variant_get(*r, "(b)", &ok);
        g_variant_unref(*r);
        if (ok) break;
        last = base::Errorf("the shell did not enable %s", uuid);
      } else {
        last = r.error();
      }
      // children_.back() is the shell, the last process spawned.
      if (base::Error err = Alive(children_.back())) return err;
      if (Clock::now() > deadline) return base::Errorf("GNOME Shell did not come up: %v", last);
      std::this_thread::sleep_for(100ms);
    }
  }
  // Out of the overview it shows at start, onto the bare desktop.
  for (;;) {
    // Eval gives JSON, so a bare "false" means start-up is done and the overview is hidden;
    // anything else (e.g. "true") leads to another hide and retry.
    auto r = ShellEval("Main.layoutManager._startingUp || Main.overview.visible");
    if (r.ok() && *r == "false") break;
    (void)ShellEval("Main.overview.hide()");
    if (base::Error err = Alive(children_.back())) return err;
    if (Clock::now() > deadline) {
      // A reply that came but was not "false" is reported as its own text, e.g. "true".
      return base::Errorf("GNOME Shell did not leave its overview: %v",
                          r.ok() ? base::Error(*r) : r.error());
    }
    std::this_thread::sleep_for(100ms);
  }
  // The shell's own notices at start ("Logged in as a privileged user", the
  // unsafe mode) would cover the program's notifications.
  if (auto r = ShellEval("Main.messageTray.getSources().forEach(s => s.destroy())"); !r.ok()) {
    return r.error();
  }
  // The watcher comes from the tray extension, the notification service from the shell; 30 s for
  // each.
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
    if (base::Error err = WaitForBusName(name, 30s)) return err;
  }
  // What a program of the session finds in its environment.
  for (const char* v : {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"}) {
    // An unset variable comes back as "null", which JSONText rejects, so the missing variable is
    // named in the error.
    auto r = ShellEval(base::Sprintf("imports.gi.GLib.getenv('%s')", v));
    if (!r.ok()) return r.error();
    auto value = JSONText(*r);
    if (!value.ok()) return base::Errorf("the shell has no %s: %v", v, value.error());
    setenv(v, value->c_str(), 1);
  }
  // Non-null here: the loop above has just set DISPLAY.
  display_ = getenv("DISPLAY");
  return StartRemoteDesktop();
}

base::Result<GVariant*> DesktopSession::ShellCall(const std::string& dest, const std::string& path,
                                                  const std::string& iface,
                                                  const std::string& method, GVariant* params,
                                                  const char* replyType) {
  if (!shellBus_) {
    // g_variant_new returns a floating reference that the bus call would have consumed; sinking
    // and releasing it frees the variant on this early return too.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return base::Error("not a GNOME session");
  }
  GError* gerr = nullptr;
  // Consumes a floating params. It waits up to 10 s, and when replyType is given, a reply of
  // another type becomes an error.
  GVariant* r = g_dbus_connection_call_sync(
      shellBus_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params,
      replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &gerr);
  if (!r) {
    // The error names the call, e.g. "org.gnome.Shell.Eval: " followed by GLib's message.
    base::Error err = base::Errorf("%s.%s: %s", iface, method, gerr->message);
    g_error_free(gerr);
    return err;
  }
  // The caller owns the reply and must unref it.
  return r;
}

base::Result<std::string> DesktopSession::ShellEval(const std::string& js) {
  auto r = ShellCall("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                     g_variant_new("(s)", js.c_str()), "(bs)");
  if (!r.ok()) return r.error();
  gboolean ok = FALSE;
  const char* out = nullptr;
  // "&s" borrows the string inside the variant, so it is copied before the unref on the next
  // lines.
  g_variant_get(*r, "(b&s)", &ok, &out);
  std::string text = out ? out : "";
  g_variant_unref(*r);
  // ok is false when the JavaScript threw; text then holds the shell's message.
  if (!ok) return base::Errorf("the shell's Eval failed: %s", text);
  return text;
}

base::Error DesktopSession::StartRemoteDesktop() {
  auto r = ShellCall("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                     "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
  if (!r.ok()) return r.error();
  const char* path = nullptr;
  // "&o" borrows the path from the reply; it is copied into remoteSession_ before the reply is
  // released.
  g_variant_get(*r, "(&o)", &path);
  remoteSession_ = path;
  g_variant_unref(*r);
  constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
  // Session methods take no reply type; a reply is dropped and any failure passed on as the Error.
  auto call = [&](const char* method, GVariant* params) {
    auto c = ShellCall("org.gnome.Mutter.RemoteDesktop", remoteSession_, kSession, method, params,
                       nullptr);
    if (!c.ok()) return c.error();
    g_variant_unref(*c);
    return base::Error();
  };
  if (base::Error err = call("Start", nullptr)) return err;
  // The seat gets its keyboard and pointer with their first events: a tap of
  // Shift (evdev 42) and a one-pixel move.
  if (base::Error err = call("NotifyKeyboardKeycode", g_variant_new("(ub)", 42u, TRUE))) {
    return err;
  }
  if (base::Error err = call("NotifyKeyboardKeycode", g_variant_new("(ub)", 42u, FALSE))) {
    return err;
  }
  return call("NotifyPointerMotionRelative", g_variant_new("(dd)", 1.0, 1.0));
}

// Stops the remote-desktop session before closing the connection it lives on, then drops shellBus_
// so ShellCall reports "not a GNOME session" afterwards.
void DesktopSession::StopRemoteDesktop() {
  if (!shellBus_) return;
  if (!remoteSession_.empty()) {
    auto r = ShellCall("org.gnome.Mutter.RemoteDesktop", remoteSession_,
                       "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr);
    if (r.ok()) g_variant_unref(*r);
    remoteSession_.clear();
  }
  g_dbus_connection_close_sync(shellBus_, nullptr, nullptr);
  g_object_unref(shellBus_);
  shellBus_ = nullptr;
}

base::Result<std::vector<DesktopWindow>> DesktopSession::GnomeWindows() {
  // Only NORMAL windows, which leaves out menus, tooltips and other kinds. The list is stringified
  // inside the shell, and Eval encodes that string as JSON again, so it is decoded twice: once by
  // JSONText, once by parse.
  auto r = ShellEval(R"(JSON.stringify(global.get_window_actors().map(a => a.meta_window)
      .filter(w => w.get_window_type() === imports.gi.Meta.WindowType.NORMAL)
      .map(w => {
        const app = imports.gi.Shell.WindowTracker.get_default().get_window_app(w);
        return {pid: w.get_pid(), title: w.get_title() || '', focused: w.has_focus(),
                appId: w.get_wm_class() || '', shellApp: app ? app.get_id() : ''};
      })))");
  if (!r.ok()) return r.error();
  auto json = JSONText(*r);
  if (!json.ok()) return json.error();
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(*json).get(list)) return base::Errorf("the shell's windows: %q", *json);
  std::vector<DesktopWindow> out;
  for (simdjson::dom::element e : list) {
    DesktopWindow w;
    int64_t pid = 0;
    std::string_view title, appId, shellApp;
    // A missing or mistyped field keeps the default: pid 0, empty strings, focused false.
    std::ignore = e["pid"].get(pid);
    std::ignore = e["title"].get(title);
    std::ignore = e["focused"].get(w.focused);
    std::ignore = e["appId"].get(appId);
    std::ignore = e["shellApp"].get(shellApp);
    w.pid = static_cast<int>(pid);
    w.title = title;
    w.appId = appId;
    w.shellApp = shellApp;
    out.push_back(std::move(w));
  }
  return out;
}

base::Result<std::vector<ShownNotification>> DesktopSession::GnomeNotifications() {
  // Each notification becomes a [title, banner body] pair, and missing texts become "", e.g.
  // [["Saved","File written"]].
  auto r = ShellEval(
      "JSON.stringify(Main.messageTray.getSources().flatMap("
      "s => s.notifications.map(n => [n.title || '', n.bannerBodyText || ''])))");
  if (!r.ok()) return r.error();
  auto json = JSONText(*r);
  if (!json.ok()) return json.error();
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(*json).get(list)) return base::Errorf("the shell's notifications: %q", *json);
  std::vector<ShownNotification> out;
  for (simdjson::dom::element e : list) {
    std::string_view title, body;
    std::ignore = e.at(0).get(title);
    std::ignore = e.at(1).get(body);
    out.push_back({std::string(title), std::string(body)});
  }
  return out;
}

base::Error DesktopSession::GnomeScreenshot(const std::string& path) {
  // The shell writes the file itself, so it gets an absolute path rather than one relative to this
  // process's working directory.
  std::string abs = std::filesystem::absolute(path).string();
  auto r = ShellCall("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                     "org.gnome.Shell.Screenshot", "Screenshot",
                     g_variant_new("(bbs)", FALSE, FALSE, abs.c_str()), "(bs)");
  if (!r.ok()) return r.error();
  gboolean ok = FALSE;
  // A null pointer for the "s" slot skips the returned file name.
  g_variant_get(*r, "(bs)", &ok, nullptr);
  g_variant_unref(*r);
  if (!ok) return base::Errorf("the shell could not save %s", abs);
  return base::Error();
}

}  // namespace lm::desktop_session
