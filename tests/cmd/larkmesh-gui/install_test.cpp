// larkmesh-gui as installed: `cmake --install` of this build tree into a
// scratch prefix lays out the program, its window helper off PATH in
// libexec/, the manual page, the menu entry, the icon, the AppStream metadata
// and the documents; the validators accept the entry and the metadata; the
// installed program runs against the real development daemon on a virtual
// desktop (tray shown, window opens from the helper in libexec/), and its
// start-at-login entry follows the program when it is moved.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"
#include "desktop_session/test_environment.h"
#include "testutil/result.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;

// Bound for anything that must happen "soon": generous, as the programs run
// under the sanitizers on a loaded machine and the window starts a web engine.
constexpr std::chrono::milliseconds kPatience = 90s;
const std::string kAppId = "com.larkmesh.gui";

DesktopSession* session = nullptr;

[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier, .windowManager = true});

// Width and height from a PNG file's header; {0, 0} for anything else.
std::pair<uint32_t, uint32_t> PngSize(const fs::path& p) {
  std::string head = ReadFile(p.string()).substr(0, 24);
  if (head.size() < 24 || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

std::string ExeOf(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

struct LogsOnFailure {
  std::vector<std::string> files;
  ~LogsOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (auto& path : files) std::cout << "---- " << path << " ----\n" << Tail(ReadFile(path)) << "\n";
  }
};

TEST(GuiInstalled, LayoutValidatesRunsAndStartsAtLoginFromWhereItIs) {
  ASSERT_FALSE(session->StartWindowManager());
  Scratch s;
  const fs::path prefix = fs::path(s.dir) / "prefix";

  // ---- the installation ----
  MUST(install, Exec({LM_CMAKE_COMMAND, "--install", LM_BUILD_DIR, "--prefix", prefix.string()}, {},
                     120s));
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const fs::path share = prefix / "share";
  const fs::path window = prefix / "libexec/larkmesh-gui/larkmesh-gui-window";
  for (const fs::path& p :
       {prefix / "bin/larkmesh-gui", window, share / "applications" / (kAppId + ".desktop"),
        share / "metainfo" / (kAppId + ".metainfo.xml"),
        share / "icons/hicolor/scalable/apps" / (kAppId + ".svg"),
        share / "man/man1/larkmesh-gui.1.gz", share / "doc/larkmesh-gui/copyright",
        share / "doc/larkmesh-gui/changelog.gz", share / "doc/larkmesh-gui/README.md"}) {
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
  }
  for (const fs::path& p : {prefix / "bin/larkmesh-gui", window}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << p;
  }
  EXPECT_FALSE(fs::exists(prefix / "bin/larkmesh-gui-window")) << "the helper is on PATH";
  // The manual page is the program's --help.
  MUST(man, Exec({"sh", "-c", "zcat \"$1\" | LC_ALL=C MANWIDTH=80 man -l - 2>&1", "sh",
                  (share / "man/man1/larkmesh-gui.1.gz").string()}));
  EXPECT_EQ(man.status, 0) << man.out;
  for (const char* want : {"larkmesh-gui - desktop front end", "-startup", "LM_DAEMON_SOCKET"}) {
    EXPECT_NE(man.out.find(want), std::string::npos) << want << "\n" << man.out;
  }
  EXPECT_EQ(fs::exists(prefix / "bin/larkmesh-devd"), LM_INSTALL_DEVD != 0);
  EXPECT_EQ(fs::exists(share / "man/man1/larkmesh-devd.1.gz"), LM_INSTALL_DEVD != 0);
  for (uint32_t size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    std::string dim = std::to_string(size) + "x" + std::to_string(size);
    fs::path png = share / "icons/hicolor" / dim / "apps" / (kAppId + ".png");
    EXPECT_EQ(PngSize(png), std::make_pair(size, size)) << png;
  }

  // ---- what the desktop's tools say of the entry and the metadata ----
  MUST(entryCheck,
       Exec({"desktop-file-validate", (share / "applications" / (kAppId + ".desktop")).string()}));
  EXPECT_EQ(entryCheck.status, 0) << entryCheck.out << entryCheck.err;
  EXPECT_EQ(entryCheck.out + entryCheck.err, "");
  MUST(metaCheck, Exec({"appstreamcli", "validate", "--no-net", "--explain",
                        (share / "metainfo" / (kAppId + ".metainfo.xml")).string()}));
  EXPECT_EQ(metaCheck.status, 0) << metaCheck.out << metaCheck.err;

  // ---- the installed program against the daemon: tray, window, first-run entry ----
  const std::string installed = fs::canonical(prefix / "bin/larkmesh-gui").string();
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  const fs::path entry = fs::path(s.dir) / "home/.config/autostart" / (kAppId + ".desktop");
  {
    MUST(gui, GuiProcess::Start(installed, s.dir, socket, {}, "gui-installed"));
    LogsOnFailure logs{{gui->proc().errPath(), devd->proc().errPath()}};
    MUST(item, gui->WaitForItem(kPatience));
    (void)item;
    std::vector<int> pids;
    ASSERT_TRUE(Eventually([&] { return (pids = WindowPids()).size() == 1; }, kPatience))
        << "the window never opened";
    EXPECT_EQ(ExeOf(pids[0]), fs::canonical(window).string())
        << "the window process is not the installed window program";
    ASSERT_TRUE(Eventually(
        [&] {
          return gui->proc().Err().find("appStartWatchNotifications called") != std::string::npos;
        },
        kPatience));
    fs::create_directories(LM_E2E_SCREENSHOT_DIR);
    const std::string shot = std::string(LM_E2E_SCREENSHOT_DIR) + "/gui-installed-window.png";
    ASSERT_FALSE(session->Screenshot(shot));
    std::cout << "screenshot: " << shot << "\n";

    auto named = launcher::EntryExecutable(ReadFile(entry.string()));
    ASSERT_TRUE(named.ok()) << named.error().Text();
    EXPECT_EQ(*named, installed);

    gui->proc().Signal(SIGTERM);
    EXPECT_EQ(gui->proc().Wait(kPatience), 0);
    EXPECT_TRUE(Eventually([] { return WindowPids().empty(); }, kPatience));
  }

  // ---- moved: its next start points the entry at the new place ----
  fs::create_directories(prefix / "moved");
  const std::string moved = (fs::canonical(prefix / "moved") / "larkmesh-gui").string();
  fs::rename(installed, moved);
  {
    MUST(gui, GuiProcess::Start(moved, s.dir, socket, {"-startup"}, "gui-moved"));
    LogsOnFailure logs{{gui->proc().errPath()}};
    MUST(item, gui->WaitForItem(kPatience));
    (void)item;
    auto named = launcher::EntryExecutable(ReadFile(entry.string()));
    ASSERT_TRUE(named.ok()) << named.error().Text();
    EXPECT_EQ(*named, moved);
    EXPECT_NE(gui->proc().Err().find("start at login: the entry now starts " + moved),
              std::string::npos);
    gui->proc().Signal(SIGTERM);
    EXPECT_EQ(gui->proc().Wait(kPatience), 0);
  }

  // ---- the next login runs what the entry names ----
  {
    auto named = launcher::EntryExecutable(ReadFile(entry.string()));
    ASSERT_TRUE(named.ok()) << named.error().Text();
    MUST(gui, GuiProcess::Start(*named, s.dir, socket, {"-startup"}, "gui-login"));
    LogsOnFailure logs{{gui->proc().errPath()}};
    MUST(item, gui->WaitForItem(kPatience));
    (void)item;
    EXPECT_EQ(ExeOf(gui->proc().pid()), moved);
    EXPECT_EQ(gui->proc().Err().find("start at login: the entry now starts"), std::string::npos);
    EXPECT_TRUE(WindowPids().empty()) << "a start at login opened the window";
    gui->proc().Signal(SIGTERM);
    EXPECT_EQ(gui->proc().Wait(kPatience), 0);
  }
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
