// The program's entry as a user meets it from a terminal: --help and --version
// answer at once and touch nothing; a start that cannot open the desktop says
// why, ends with status 1 and leaves the user's files as they were. Every run
// has a scratch home, a clean environment and a log server of its own that
// must see no upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "testutil/log_sink.h"
#include "testutil/result.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file and directory below root with the files' contents.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return out;
}

// The program with nothing but these variables (and a log server of its own).
desktop_session::CommandResult RunGui(const std::vector<std::string>& env,
                                      const std::vector<std::string>& args,
                                      testutil::LogSink& sink) {
  std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin",
                                   "LM_LOG_TARGET=" + sink.URL()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(LM_GUI_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = desktop_session::Exec(argv, {}, 60s);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : desktop_session::CommandResult{};
}

TEST(GuiEntry, HelpAndVersionAnswerAndTouchNothing) {
  const std::string version = "larkmesh-gui " + std::string(version::Long()) + "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"--help", "-startup"}, true},
      {{"--version"}, false},
      {{"--version", "/gui"}, false},
  };
  for (const Case& c : cases) {
    const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    Scratch s;
    const fs::path home = fs::path(s.dir) / "user";  // empty, unlike the scratch's own home
    fs::create_directory(home);
    testutil::LogSink sink;
    auto r = RunGui({"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + s.dir}, c.args, sink);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << name;
    if (c.help) {
      for (const char* want :
           {"Usage: larkmesh-gui [-startup]\n", "\n  -startup ", "\n  --version ",
            "LM_DAEMON_SOCKET", "/var/run/larkmesh.socket", "ALL_PROXY", "XDG_CONFIG_HOME",
            "$XDG_CONFIG_HOME/LarkmeshGUI/", "autostart/com.larkmesh.gui.desktop"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << name << ": no " << want << "\n" << r.out;
      }
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 80u) << name << ": " << line;  // fits a terminal
      }
    } else {
      EXPECT_EQ(r.out, version) << name;
    }
    EXPECT_TRUE(Tree(home).empty()) << name << ": the home is no longer empty";
    EXPECT_EQ(sink.Requests(), 0) << name << ": a log upload";
  }
}

TEST(GuiEntry, WithoutTheDesktopExitsOneAndWritesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> env;  // besides HOME and XDG_RUNTIME_DIR
    std::vector<std::string> args;
    bool firstRun;  // else a configuration directory and a config home are there
  };
  const Case cases[] = {
      {"first run, no display", {}, {}, true},
      {"no display, -startup", {}, {"-startup"}, false},
      {"a display that is not there", {"DISPLAY=:4093"}, {}, false},
      {"a Wayland display that is not there", {"WAYLAND_DISPLAY=wayland-93"}, {}, true},
      {"an unknown argument", {}, {"--no-such-flag"}, false},
  };
  for (const Case& c : cases) {
    Scratch s;
    const fs::path home = fs::path(s.dir) / "user";  // empty, unlike the scratch's own home
    fs::create_directory(home);
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + s.dir};
    env.insert(env.end(), c.env.begin(), c.env.end());
    if (!c.firstRun) {
      // A user who has run it before and switched start at login off.
      const fs::path config = home / "cfg";
      fs::create_directories(config / "LarkmeshGUI");
      std::ofstream(config / "LarkmeshGUI/config.db") << "{\"_prefs\":\"e30=\"}";
      std::ofstream(config / "LarkmeshGUI/running.lock.pid") << "1";
      env.push_back("XDG_CONFIG_HOME=" + config.string());
    }
    const auto before = Tree(home);
    testutil::LogSink sink;
    auto r = RunGui(env, c.args, sink);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("larkmesh-gui: cannot open the desktop: cannot open display"),
              std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(Tree(home), before) << c.name << ": the user's files changed";
    EXPECT_EQ(sink.Requests(), 0) << c.name << ": a log upload";
  }
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
