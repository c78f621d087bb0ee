// The program's secrets stay where they belong. One full run of the real
// larkmesh-gui, with its desktop window, against the real larkmesh-devd and
// the real larkmesh-logd on a virtual desktop: the home network through
// Disconnect, Connect and an exit node, the daemon killed (SIGKILL) and
// stopped (SIGTERM) under it, then the office network logged in through the
// log-in page, the diagnostic listeners' pages read, and Exit. The secrets of
// the run are collected as they come up:
//   - the node's private keys, from the daemon's own notifications (a
//     front end of this test on the daemon's socket),
//   - the log private ID, from the program's log identity file,
//   - the same-user tokens, from the proof files the daemon writes (the
//     program reaches the daemon's local API and log tunnel with them).
// Then everything the program wrote is searched for each secret in every form
// it could leak in (hexadecimal of either case, standard and URL Base64 at
// every alignment, the Base64 of the text form, the raw bytes): its standard
// output and error, every file under its home (configuration, cache and data
// directories; the log buffer files among them), what the log server stored,
// the diagnostic pages, and every D-Bus message of the session (the tray's
// menus and tooltips, notifications, dialogs' texts go through there). The
// files whose job is to hold a secret are the only places it may be, with
// mode 0600: "config.db" (the preferences with the node's identity) and
// "larkmesh-gui.log.conf" (the log identity); the search finds the secrets
// there, which shows it would find them anywhere else.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "cmd/larkmesh-gui/e2e_gtest.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/page_probe.h"
#include "desktop_session/test_environment.h"
#include "ipn/backend.h"
#include "logpolicy/logpolicy.h"
#include "net/nettest.h"
#include "safesocket/safesocket.h"
#include "testutil/result.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;

// The programs run under the sanitizers, and a cold web engine takes seconds.
constexpr std::chrono::milliseconds kPatience = 60s;
// The diagnostic listeners' ports: the menu-bar process's and the window's.
constexpr int kMenuBarDebugPort = 6060;
constexpr int kWindowDebugPort = 6061;

DesktopSession* session = nullptr;
[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier, .notifications = true});

// ---- the secrets and the forms they could leak in ----

struct Secret {
  std::string what;   // "node private key 1", ...
  std::string bytes;  // the secret itself: 32 bytes
};

std::string Hex(std::string_view b, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto nib = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
             : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
             : c >= 'A' && c <= 'F'                      ? c - 'A' + 10
                                                         : -1;
    };
    int hi = nib(h[i]), lo = nib(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The Base64 text that every encoding of `text` shows when the text starts
// `offset` bytes (0, 1 or 2) into a group of three: the groups that hold
// only bytes of the text.
std::string Base64Core(std::string_view text, size_t offset, bool url) {
  std::string padded(offset ? 3 - offset : 0, '\0');
  padded += text;
  std::string enc = base::Base64Encode(padded);
  size_t whole = padded.size() / 3 * 4;  // characters of complete groups
  size_t from = offset ? 4 : 0;
  std::string core = enc.substr(from, whole - from);
  if (url) {
    std::replace(core.begin(), core.end(), '+', '-');
    std::replace(core.begin(), core.end(), '/', '_');
  }
  return core;
}

// Every form the secret is searched in: name -> bytes.
std::vector<std::pair<std::string, std::string>> Forms(const Secret& s) {
  std::vector<std::pair<std::string, std::string>> f;
  const std::string hex = Hex(s.bytes);
  f.emplace_back("hex", hex);  // also inside "privkey:<hex>" and the token's text
  f.emplace_back("upper-case hex", Hex(s.bytes, true));
  f.emplace_back("raw bytes", s.bytes);
  for (size_t off = 0; off < 3; off++) {
    for (bool url : {false, true}) {
      std::string at = base::Sprintf(" (alignment %d)", int64_t(off));
      f.emplace_back(std::string(url ? "URL " : "") + "Base64" + at, Base64Core(s.bytes, off, url));
      f.emplace_back(std::string(url ? "URL " : "") + "Base64 of the hex text" + at,
                     Base64Core(hex, off, url));
    }
  }
  return f;
}

struct Finding {
  std::string where, what, form;
};

// Searches content for every form of every secret.
void Scan(const std::string& where, std::string_view content, const std::vector<Secret>& secrets,
          std::vector<Finding>& out) {
  for (const Secret& s : secrets) {
    for (const auto& [form, needle] : Forms(s)) {
      std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
      if (std::search(content.begin(), content.end(), search) != content.end()) {
        out.push_back({where, s.what, form});
      }
    }
  }
}

// ---- collecting the secrets ----

// A front end of the test on the daemon's socket: the node's private keys as
// the daemon hands them out in its preferences, every one seen.
class KeyWatch {
 public:
  static base::Result<std::unique_ptr<KeyWatch>> Dial(const std::string& socket) {
    auto c = safesocket::Connect({socket, 0, false});
    if (!c.ok()) return c.error();
    return std::unique_ptr<KeyWatch>(new KeyWatch(*c));
  }
  ~KeyWatch() {
    conn_->Close();
    reader_.join();
  }
  std::set<std::string> Keys() {
    std::lock_guard l(mu_);
    return keys_;
  }

 private:
  explicit KeyWatch(safesocket::ConnPtr conn) : conn_(std::move(conn)) {
    bc_ = std::make_unique<ipn::BackendClient>(types::logger::Logf{}, ipn::FrameSender(conn_));
    bc_->SetNotifyCallback([this](ipn::Notify n) {
      if (!n.Prefs || !n.Prefs->Persist) return;
      const ipn::Persist& p = *n.Prefs->Persist;
      std::lock_guard l(mu_);
      for (const auto* k : {&p.PrivateNodeKey, &p.OldPrivateNodeKey}) {
        if (!k->IsZero()) keys_.insert(std::string(k->raw().begin(), k->raw().end()));
      }
      if (!p.LegacyFrontendPrivateMachineKey.IsZero()) {
        const auto& r = p.LegacyFrontendPrivateMachineKey.raw();
        keys_.insert(std::string(r.begin(), r.end()));
      }
    });
    reader_ = std::thread([this] {
      for (;;) {
        auto body = ipn::ReadMsg(*conn_);
        if (!body.ok()) return;
        bc_->GotNotifyMsg(*body);
      }
    });
    bc_->Start(ipn::Options{});
  }

  safesocket::ConnPtr conn_;
  std::unique_ptr<ipn::BackendClient> bc_;
  std::thread reader_;
  std::mutex mu_;
  std::set<std::string> keys_;
};

// The same-user token of the proof file in dir ("sameuserproof-<port>-<token>").
std::string ProofToken(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto r = safesocket::ParseSameUserProofName(e.path().filename().string());
    if (r.found) return r.pt.token;
  }
  return "";
}

// ---- the diagnostic listeners ----

// The inode of the socket listening on 127.0.0.1:port; 0 when none is.
uint64_t ListeningInode(int port) {
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // header
  const std::string local = base::Sprintf("0100007F:%04X", int64_t(port));
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    if (w.size() > 9 && w[1] == local && w[3] == "0A") return std::stoull(w[9]);
  }
  return 0;
}

// Whether process pid holds the socket with this inode.
bool Holds(pid_t pid, uint64_t inode) {
  const std::string want = base::Sprintf("socket:[%d]", int64_t(inode));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec).string() == want) return true;
  }
  return false;
}

// Every page of the diagnostic listener on port, which process pid must be
// serving: "<path>" -> body.
base::Result<std::vector<std::pair<std::string, std::string>>> DebugPages(int port, pid_t pid) {
  uint64_t inode = 0;
  if (!Eventually([&] { return (inode = ListeningInode(port)) != 0 && Holds(pid, inode); },
                  kPatience)) {
    return base::Errorf("nothing of process %d listens on 127.0.0.1:%d (another program has it?)",
                        int64_t(pid), int64_t(port));
  }
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  std::vector<std::pair<std::string, std::string>> pages;
  for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/heap",
                           "/debug/pprof/threads", "/debug/pprof/symbol", "/debug/pprof/profile",
                           "/debug/pprof/trace", "/debug/pprof/nothing", "/"}) {
    auto res = cli.Get(path);
    if (!res) return base::Errorf("GET %s on port %d: %s", path, int64_t(port),
                                  httplib::to_string(res.error()));
    pages.emplace_back(base::Sprintf("GET %s (port %d)", path, int64_t(port)), res->body);
  }
  auto res = cli.Post("/debug/pprof/symbol", "0x1000+0x2000", "text/plain");
  if (!res) return base::Errorf("POST symbol on port %d: %s", int64_t(port),
                                httplib::to_string(res.error()));
  pages.emplace_back(base::Sprintf("POST /debug/pprof/symbol (port %d)", int64_t(port)), res->body);
  return pages;
}

// ---- the other programs ----

// A browser for the program's links: writes each address it is given to a
// file, one a line, and nothing else. Installed as the desktop's handler of
// web addresses in the home of the program.
std::vector<std::string> TestBrowser(const std::string& dir, const std::string& opened) {
  const std::string browser = dir + "/browser";
  {
    std::ofstream f(browser);
    f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened << "\n";
  }
  ::chmod(browser.c_str(), 0755);
  const std::string config = dir + "/home/.config", data = dir + "/home/.local/share";
  fs::create_directories(data + "/applications");
  std::ofstream(config + "/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=lmtest-browser.desktop\n"
         "x-scheme-handler/http=lmtest-browser.desktop\n";
  std::ofstream(data + "/applications/lmtest-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=test browser\nExec=" << browser << " %u\n";
  return {"BROWSER=" + browser, "XDG_CURRENT_DESKTOP="};
}

// A page of devd's log-in site; its body.
std::string WebGet(const std::string& url) {
  // "http://127.0.0.1:<port><path>"
  size_t hostAt = url.find("//");
  size_t pathAt = url.find('/', hostAt + 2);
  std::string host = url.substr(hostAt + 2, pathAt - hostAt - 2);
  httplib::Client cli("http://" + host);
  auto res = cli.Get(url.substr(pathAt));
  return res ? res->body : "(" + httplib::to_string(res.error()) + ")";
}

// The first href in an HTML text whose address contains `part`.
std::string Link(const std::string& html, std::string_view part) {
  for (size_t at = 0; (at = html.find("href=\"", at)) != std::string::npos;) {
    at += 6;
    std::string href = html.substr(at, html.find('"', at) - at);
    if (href.find(part) != std::string::npos) return href;
  }
  return "";
}

std::string StateOf(const DevdProcess& devd) {
  auto st = devd.State();
  return st.ok() ? st->State : "(" + st.error().Text() + ")";
}

// Every regular file below dir: path -> contents.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) out.emplace_back(it->path().string(), ReadFile(it->path()));
  }
  return out;
}

int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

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

// The search finds a secret in each form a program could write it in, at any
// place in a text, and nothing in a text without it.
TEST(SecretsSearch, FindsEachFormAnywhere) {
  std::string raw;
  for (int i = 0; i < 32; i++) raw += static_cast<char>(i * 37 + 11);
  const Secret secret{"the secret", raw};
  const std::string hex = Hex(raw);
  auto url = [](std::string b) {
    std::replace(b.begin(), b.end(), '+', '-');
    std::replace(b.begin(), b.end(), '/', '_');
    return b;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text form", "key=privkey:" + hex + "\n"},
      {"upper-case hex", "K " + Hex(raw, true)},
      {"raw bytes", std::string("\x01\x02", 2) + raw + "tail"},
      {"Base64", "{\"k\":\"" + base::Base64Encode(raw) + "\"}"},
      {"Base64, one byte before", base::Base64Encode("x" + raw)},
      {"Base64, two bytes before", base::Base64Encode("xy" + raw + "z")},
      {"URL Base64", "?k=" + url(base::Base64Encode("ab" + raw))},
      {"basic authentication", "Authorization: Basic " + base::Base64Encode(":" + hex)},
      {"Base64 of the text form", base::Base64Encode("{\"PrivateNodeKey\":\"privkey:" + hex + "\"}")},
  };
  for (const auto& [name, text] : cases) {
    std::vector<Finding> found;
    Scan(name, text, {secret}, found);
    EXPECT_FALSE(found.empty()) << name;
  }
  std::string other = raw;
  other[7] ^= 1;
  std::vector<Finding> found;
  for (const auto& [name, text] : cases) Scan(name, text, {{"another secret", other}}, found);
  for (const Finding& f : found) ADD_FAILURE() << "found " << f.what << " in " << f.where;
}

const std::vector<std::string> kHomeDevices = {
    "Living-Room-Mac.local", "home-nas",    "妈妈的iPad", "jing-iphone",
    "dad-windows-pc",        "raspberrypi", "pixel-7",    "li-lei-workstation"};

TEST(SecretsE2E, AFullRunWritesNoSecretOutsideItsOwnFiles) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  const std::string proofDir = s.dir + "/proof";
  const std::string home = s.dir + "/home";
  const std::string confDir = home + "/.config/LarkmeshGUI";
  const std::string opened = s.dir + "/opened-links";
  fs::create_directories(proofDir);
  // Another program's diagnostic listener would answer in place of this run's.
  ASSERT_TRUE(Eventually(
      [] { return !ListeningInode(kMenuBarDebugPort) && !ListeningInode(kWindowDebugPort); },
      120s))
      << "ports " << kMenuBarDebugPort << " and " << kWindowDebugPort << " stay taken";

  // Every message on the session bus: the tray's menu and tooltip, the
  // notifications, whatever else the program says over D-Bus.
  MUST(monitor, Child::Start(s.dir + "/dbus-monitor", {"dbus-monitor", "--session"}, {}));
  ASSERT_TRUE(Eventually([&] { return !monitor->Out().empty() || !monitor->Running(); }, kPatience));
  ASSERT_TRUE(monitor->Running()) << monitor->Err();

  // The entries it stores are appended to files under logdData.
  const std::string logdData = s.dir + "/logd-data";
  MUST(logd, LogdProcess::Start(LM_LOGD_PATH, s.dir, {"--data", logdData}));
  std::vector<std::string> tokens;
  std::set<std::string> keys;
  // The token's own file is the daemon's (it removes it when it stops): its
  // name is the token, its mode 0600.
  auto startDevd = [&](const std::string& name, const std::string& scenario) {
    auto d = DevdProcess::Start(LM_DEVD_PATH, s.dir + "/" + name, socket, scenario,
                                {"--tcp", "0", "--proof-dir", proofDir});
    if (d.ok()) {
      tokens.push_back(ProofToken(proofDir));
      EXPECT_FALSE(tokens.back().empty()) << "no proof file";
      for (const auto& e : fs::directory_iterator(proofDir)) EXPECT_EQ(Mode(e.path()), 0600);
    }
    return d;
  };
  MUST(devd, startDevd("devd-1", "home"));
  MUST(watch, KeyWatch::Dial(socket));

  // The program reaches the daemon's local API (the window's status
  // requests) and, since no direct connection leaves this machine here, the
  // log server through the daemon's tunnel, both with the same-user token.
  std::vector<std::string> env = TestBrowser(s.dir, opened);
  MUST(probe, WriteProbedLoader(s.dir));
  const std::string refused =
      "socks5h://127.0.0.1:" + std::to_string(nettest::RefusingPort("127.0.0.1"));
  env.insert(env.end(), {"LM_LOG_TARGET=" + logd.url, "SSL_CERT_FILE=" + logd.caPath,
                         "LM_MACOS_CLI_SHARED_DIR=" + proofDir, "ALL_PROXY=" + refused,
                         "NO_PROXY=", "no_proxy=", "LARKMESH_DEBUG_GUI_URL=" + probe});
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {}, "gui", env));
  LogsOnFailure logs{{{"larkmesh-gui", gui->proc().errPath()},
                      {"larkmesh-devd", devd->proc().errPath()},
                      {"larkmesh-logd", logd.proc->errPath()}}};
  const pid_t pid = gui->proc().pid();
  const auto t0 = std::chrono::steady_clock::now();
  auto phase = [&](const char* name) {
    std::cout << base::Sprintf("%.1f s: %s",
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                   .count(),
                               name)
              << std::endl;
  };

  // ---- the home network, in the tray and in the window ----
  MUST(item, gui->WaitForItem(kPatience));
  PageWindow window(gui->proc().errPath());
  ASSERT_FALSE(window.Find(kPatience)) << Tail(gui->proc().Err());
  EXPECT_TRUE(window.WaitFor(
      [](const PageReport& r) { return r.view == "main" && r.peers.size() == kHomeDevices.size(); },
      kPatience))
      << "the window never showed the home network";
  MenuNode menu = WaitForMenu(
      item, [](const MenuNode& m) { return IsShown(m, Text("Disconnect")); }, "Disconnect",
      kPatience);
  ASSERT_FALSE(Click(item, menu, Text("Disconnect")));
  EXPECT_TRUE(Eventually([&] { return StateOf(*devd) == "Stopped"; }, kPatience));
  menu = WaitForMenu(
      item, [](const MenuNode& m) { return IsShown(m, Text("Connect")); }, "Connect", kPatience);
  ASSERT_FALSE(Click(item, menu, Text("Connect")));
  EXPECT_TRUE(Eventually([&] { return StateOf(*devd) == "Running"; }, kPatience));
  menu = WaitForMenu(
      item, [](const MenuNode& m) { return m.Find("living-room-mac"); }, "the exit node",
      kPatience);
  ASSERT_FALSE(Click(item, menu, "living-room-mac"));
  EXPECT_TRUE(Eventually(
      [&] {
        auto st = devd->State();
        return st.ok() && !st->ExitNodeID.empty();
      },
      kPatience));

  phase("the home network shown and steered");

  // ---- the diagnostic pages of both processes ----
  std::vector<std::pair<std::string, std::string>> pages;
  {
    MUST(p1, DebugPages(kMenuBarDebugPort, pid));
    MUST(p2, DebugPages(kWindowDebugPort, window.pid()));
    pages = std::move(p1);
    pages.insert(pages.end(), p2.begin(), p2.end());
  }

  phase("the diagnostic pages read");

  // ---- the daemon killed, then stopped, under the program ----
  const auto daemonGone = [](const MenuNode& m) {
    return IsShown(m, Text("Larkmesh socket connecting"));
  };
  keys.merge(watch->Keys());
  watch.reset();
  devd->proc().Signal(SIGKILL);
  ASSERT_TRUE(devd->proc().Wait(kPatience).has_value());
  WaitForMenu(item, daemonGone, "the daemon gone after SIGKILL", kPatience);
  devd.reset();
  MUST(devd2, startDevd("devd-2", "home"));
  logs.files.emplace_back("larkmesh-devd 2", devd2->proc().errPath());
  MUST(watch2, KeyWatch::Dial(socket));
  WaitForMenu(
      item, [](const MenuNode& m) { return IsShown(m, Text("Disconnect")); },
      "the network again after the restart", kPatience);
  keys.merge(watch2->Keys());
  watch2.reset();
  devd2->proc().Signal(SIGTERM);
  ASSERT_EQ(devd2->proc().Wait(kPatience), 0);
  WaitForMenu(item, daemonGone, "the daemon gone after SIGTERM", kPatience);
  devd2.reset();

  phase("the daemon killed and stopped");

  // ---- the office network: log in through the page, approve the machine ----
  MUST(devd3, startDevd("devd-3", "office"));
  logs.files.emplace_back("larkmesh-devd 3", devd3->proc().errPath());
  MUST(watch3, KeyWatch::Dial(socket));
  menu = WaitForMenu(
      item, [](const MenuNode& m) { return IsShown(m, Text("Log in...")); }, "Log in...",
      kPatience);
  ASSERT_FALSE(Click(item, menu, Text("Log in...")));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(opened).empty(); }, kPatience))
      << "the program opened no log-in page";
  std::string loginURL = ReadFile(opened);
  loginURL.erase(loginURL.find('\n'));
  const std::string loggedIn = WebGet(loginURL);
  const std::string approve = Link(loggedIn, "/approve/");
  ASSERT_FALSE(approve.empty()) << loggedIn;
  WebGet(approve);
  EXPECT_TRUE(Eventually([&] { return StateOf(*devd3) == "Running"; }, kPatience))
      << StateOf(*devd3);
  menu = WaitForMenu(
      item, [](const MenuNode& m) { return IsShown(m, Text("Disconnect")); },
      "the office network running", kPatience);
  EXPECT_TRUE(window.WaitFor([](const PageReport& r) { return r.view == "main"; }, kPatience))
      << "the window never showed the office network";
  keys.merge(watch3->Keys());
  watch3.reset();
  // The program used the same-user token: the window's status requests and
  // the log uploads came over the daemon's TCP port (sooner or later).
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string err = devd3->proc().Err();
        return err.find("(tcp): GET /localapi/v0/status") != std::string::npos &&
               err.find("relaying to localhost:") != std::string::npos;
      },
      kPatience))
      << "no status request or log upload over the daemon's TCP port";

  phase("the office network logged in");

  // ---- Exit ----
  menu = WaitForMenu(
      item, [](const MenuNode& m) { return IsShown(m, Text("Exit")); }, "Exit", kPatience);
  base::Error exitErr = Click(item, menu, Text("Exit"));
  ASSERT_FALSE(exitErr) << exitErr.Text();
  EXPECT_EQ(gui->proc().Wait(kPatience), 0) << Tail(gui->proc().Err());
  devd3->proc().Signal(SIGTERM);
  EXPECT_EQ(devd3->proc().Wait(kPatience), 0);
  window.End();
  monitor->Signal(SIGTERM);
  (void)monitor->Wait(kPatience);

  phase("the programs ended");

  // ---- the secrets of the run ----
  std::vector<Secret> secrets;
  int n = 0;
  for (const std::string& k : keys) secrets.push_back({"node private key " + std::to_string(++n), k});
  // A key of each log-in: the home network's two daemon runs, the office log-in.
  EXPECT_GE(keys.size(), 3u);
  auto logConf = logpolicy::ConfigFromFile(confDir + "/larkmesh-gui.log.conf");
  ASSERT_TRUE(logConf.ok()) << logConf.error().Text();
  const auto& id = logConf->PrivateID.bytes;
  secrets.push_back({"log private ID", std::string(id.begin(), id.end())});
  n = 0;
  for (const std::string& t : tokens) {
    auto raw = Unhex(t);
    ASSERT_TRUE(raw && raw->size() == 32) << "a same-user token that is not 64 hex digits";
    secrets.push_back({"same-user token " + std::to_string(++n), *raw});
  }
  ASSERT_EQ(tokens.size(), 3u);

  // ---- where they must be, and nowhere else ----
  // The files whose job is to hold them, private to the user.
  const std::set<std::string> holders = {confDir + "/config.db",
                                         confDir + "/larkmesh-gui.log.conf"};
  for (const std::string& h : holders) EXPECT_EQ(Mode(h), 0600) << h;
  std::vector<Finding> inHolders;
  for (const std::string& h : holders) Scan(h, ReadFile(h), secrets, inHolders);
  auto heldThere = [&](const std::string& where, const std::string& what) {
    return std::any_of(inHolders.begin(), inHolders.end(),
                       [&](const Finding& f) { return f.where == where && f.what == what; });
  };
  // The search finds what is there: the last identity in the preferences, the
  // log private ID in the log identity file.
  EXPECT_TRUE(std::any_of(inHolders.begin(), inHolders.end(), [&](const Finding& f) {
    return f.where == confDir + "/config.db" && f.what.starts_with("node private key");
  })) << "no node key in config.db: the search is broken";
  EXPECT_TRUE(heldThere(confDir + "/larkmesh-gui.log.conf", "log private ID"))
      << "no private ID in the log identity file: the search is broken";

  std::vector<std::pair<std::string, std::string>> places = {
      {"the program's standard error", gui->proc().Err()},
      {"the program's standard output", gui->proc().Out()},
      {"the session bus", monitor->Out()},
  };
  size_t files = 0;
  for (auto& [path, body] : FilesBelow(home)) {
    if (holders.count(path)) continue;
    places.emplace_back(path, std::move(body));
    files++;
  }
  size_t stored = 0;
  for (auto& [path, body] : FilesBelow(logdData)) {
    stored += size_t(std::count(body.begin(), body.end(), '\n'));
    places.emplace_back("log server: " + path, std::move(body));
  }
  for (auto& p : pages) places.push_back(std::move(p));

  // Each place is searched; what the test relies on is there to be searched.
  EXPECT_NE(gui->proc().Err().find("LogID: "), std::string::npos);
  // (A quick run on an idle machine logs about 40 lines.)
  EXPECT_GE(stored, 20u) << "the log server stored few entries";
  EXPECT_TRUE(std::any_of(places.begin(), places.end(), [&](const auto& p) {
    return p.first.ends_with("/larkmesh-gui.log1.txt") || p.first.ends_with("/larkmesh-gui.log2.txt");
  })) << "no log buffer file";
  EXPECT_NE(monitor->Out().find("com.canonical.dbusmenu"), std::string::npos);

  std::vector<Finding> found;
  for (const auto& [where, body] : places) Scan(where, body, secrets, found);
  std::cout << secrets.size() << " secrets (" << keys.size() << " node keys, 1 log private ID, "
            << tokens.size() << " same-user tokens) searched in " << places.size()
            << " places (" << files << " files of the program's home, " << pages.size()
            << " diagnostic pages, " << stored << " entries at the log server)" << std::endl;
  for (const auto& [where, body] : places) std::cout << "  searched: " << where << " (" << body.size() << " bytes)\n";
  for (const Finding& f : found) {
    ADD_FAILURE() << f.what << " found in " << f.where << " (" << f.form << ")";
  }
  phase("everything searched");
  std::cout << "secrets found: " << found.size() << std::endl;
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
