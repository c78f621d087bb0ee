#include "cmd/larkmesh-gui/launcher/launcher.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace lm::cmd::larkmesh_gui::launcher {
namespace {

namespace fs = std::filesystem;

TEST(LaunchdPlistTest, ExactBytesWithAmpersandAndSpace) {
  std::string got = LaunchdPlist({.RunAtLoad = true,
                                  .Path = "/Applications/Lark & Co/Larkmesh GUI.app/Contents/"
                                          "MacOS/larkmesh-gui"});
  EXPECT_EQ(got,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "\t<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\"\n"
            "\t\t\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "\t<plist version=\"1.0\">\n"
            "\t<dict>\n"
            "\t\t<key>Label</key>\n"
            "\t\t<string>com.larkmesh.gui</string>\n"
            "\t\t<key>ProgramArguments</key>\n"
            "\t\t<array>\n"
            "\t\t<string>/Applications/Lark &amp; Co/Larkmesh GUI.app/Contents/MacOS/"
            "larkmesh-gui</string>\n"
            "\t\t<string>-startup</string>\n"
            "\t\t</array>\n"
            "\t\t<key>RunAtLoad</key>\n"
            "    <true/>\n"
            "\t</dict>\n"
            "\t</plist>");
}

TEST(LaunchdPlistTest, PathEscaping) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/a<b>c", "/a&lt;b&gt;c"},
      {"/it's \"here\"", "/it&#39;s &#34;here&#34;"},
      {"/&amp;", "/&amp;amp;"},
      {"/云雀/x", "/云雀/x"},
      {std::string("/a\x01"
                   "b\xff",
                   5),
       "/a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"/tab\there", "/tab\there"},
  };
  for (const Case& c : cases) {
    std::string got = LaunchdPlist({.RunAtLoad = true, .Path = c.path});
    EXPECT_NE(got.find("\t\t<string>" + c.want + "</string>\n\t\t<string>-startup"),
              std::string::npos)
        << c.path;
  }
  EXPECT_NE(LaunchdPlist({.RunAtLoad = false, .Path = "/x"}).find("\n    <false/>\n\t</dict>"),
            std::string::npos);
}

TEST(DesktopEntryTest, ExactBytesWithAmpersandAndSpace) {
  auto got = DesktopEntry("/opt/Lark & Co/bin/larkmesh-gui");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Larkmesh\n"
            "Exec=\"/opt/Lark & Co/bin/larkmesh-gui\" -startup\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(DesktopEntryTest, ExecQuoting) {
  // Inside quotes " ` $ \ get a backslash, % is doubled, and then every
  // backslash is doubled again by the string escapes (a literal backslash ends
  // up as four).
  struct Case {
    std::string path, exec;
  };
  const Case cases[] = {
      {"/usr/bin/larkmesh-gui", R"x("/usr/bin/larkmesh-gui")x"},
      {R"x(/opt/a"b)x", R"x("/opt/a\\"b")x"},
      {R"x(/opt/a\b)x", R"x("/opt/a\\\\b")x"},
      {"/opt/$HOME/`id`", R"x("/opt/\\$HOME/\\`id\\`")x"},
      {"/opt/100%/%f", R"x("/opt/100%%/%%f")x"},
      {"/opt/it's;|<>~*?#()", R"x("/opt/it's;|<>~*?#()")x"},
      {"/opt/new\nline\tand\rcr", R"x("/opt/new\nline\tand\rcr")x"},
      {"/opt/云雀/gui", R"x("/opt/云雀/gui")x"},
  };
  for (const Case& c : cases) {
    auto got = DesktopEntry(c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Text();
    EXPECT_NE(got->find("\nExec=" + c.exec + " -startup\n"), std::string::npos) << *got;
  }
}

TEST(DesktopEntryTest, ControlCharactersRefused) {
  for (std::string path :
       {std::string("/opt/a\x01z"), std::string("/opt/a\x7fz"), std::string("/opt/a\0z", 7)}) {
    auto got = DesktopEntry(path);
    EXPECT_FALSE(got.ok()) << path;
  }
}

TEST(DesktopEntryTest, EntryExecutableReadsBackOnlyOurEntries) {
  for (std::string path : std::vector<std::string>{"/usr/bin/larkmesh-gui", "/opt/Lark & Co/bin/larkmesh-gui",
                           R"x(/opt/a"b\c$d`e)x", "/opt/100%/%f", "/opt/new\nline\tand\rcr",
                           "/opt/云雀/gui", "/opt/a b/-startup"}) {
    auto entry = DesktopEntry(path);
    ASSERT_TRUE(entry.ok()) << path;
    auto got = EntryExecutable(*entry);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().Text();
    EXPECT_EQ(*got, path);
  }
  const std::string ours = *DesktopEntry("/usr/bin/larkmesh-gui");
  const std::vector<std::string> edited_entries = {
      "", "not an entry", ours + "Icon=com.larkmesh.gui\n",
      "[Desktop Entry]\nExec=/usr/bin/larkmesh-gui -startup\n",
      ours.substr(0, ours.find(" -startup")) + "\n"};
  for (const std::string& edited : edited_entries) {
    EXPECT_FALSE(EntryExecutable(edited).ok()) << edited;
  }
}

// Points HOME and XDG_CONFIG_HOME at a scratch directory for one test.
class LaunchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launcher-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directory(root_ / "home");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LaunchFileTest, Paths) {
  std::string home = (root_ / "home").string();
  EXPECT_EQ(*HomeDir(), home);
  EXPECT_EQ(*InHomeDir("Library/LaunchAgents/com.larkmesh.gui.plist"),
            home + "/Library/LaunchAgents/com.larkmesh.gui.plist");
  EXPECT_EQ(*LaunchFilePath(), home + "/.config/autostart/com.larkmesh.gui.desktop");

  setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  EXPECT_EQ(*LaunchFilePath(), (root_ / "cfg/autostart/com.larkmesh.gui.desktop").string());
  // A relative value is not a base directory and is ignored.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(*LaunchFilePath(), home + "/.config/autostart/com.larkmesh.gui.desktop");
}

TEST_F(LaunchFileTest, HomeFromUserDatabaseWithoutHOME) {
  unsetenv("HOME");
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  auto home = HomeDir();
  ASSERT_TRUE(home.ok()) << home.error().Text();
  EXPECT_EQ(*home, pw->pw_dir);
}

TEST_F(LaunchFileTest, EnableWritesEntryForThisExecutable) {
  const auto& exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  ASSERT_EQ(exe->front(), '/');
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));

  EXPECT_FALSE(HasLaunched());
  mode_t old = umask(0);
  base::Error err = CreateLaunchFile(true);
  umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(HasLaunched());

  fs::path file = root_ / "home/.config/autostart/com.larkmesh.gui.desktop";
  EXPECT_EQ(Read(file), *DesktopEntry(*exe));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LaunchFileTest, EnableTwiceRewritesSameContent) {
  std::string exe = "/opt/Lark & Co/larkmesh-gui";
  ASSERT_FALSE(CreateLaunchFile(true, exe));
  fs::path file = *LaunchFilePath();
  std::ofstream(file, std::ios::trunc) << "edited by hand, much longer than the entry itself ...";
  ASSERT_FALSE(CreateLaunchFile(true, exe));
  EXPECT_EQ(Read(file), *DesktopEntry(exe));
}

TEST_F(LaunchFileTest, DisableRemovesAndFailsWhenAbsent) {
  ASSERT_FALSE(CreateLaunchFile(true, std::string("/usr/bin/larkmesh-gui")));
  ASSERT_TRUE(HasLaunched());
  EXPECT_FALSE(CreateLaunchFile(false, std::string("/usr/bin/larkmesh-gui")));
  EXPECT_FALSE(HasLaunched());
  base::Error err = CreateLaunchFile(false, std::string("/usr/bin/larkmesh-gui"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Text();
  EXPECT_NE(err.Text().find("com.larkmesh.gui.desktop"), std::string::npos) << err.Text();
}

TEST_F(LaunchFileTest, HandPlacedFileCounts) {
  fs::create_directories(root_ / "home/.config/autostart");
  std::ofstream(root_ / "home/.config/autostart/com.larkmesh.gui.desktop") << "not an entry";
  EXPECT_TRUE(HasLaunched());
}

TEST_F(LaunchFileTest, ExecutableLookupErrorWritesNothing) {
  base::Error lookup("readlink /proc/self/exe: no such file or directory");
  for (bool enable : {true, false}) {
    EXPECT_EQ(CreateLaunchFile(enable, lookup), lookup);
  }
  EXPECT_FALSE(fs::exists(root_ / "home/.config"));
  EXPECT_FALSE(HasLaunched());
}

TEST_F(LaunchFileTest, UnwritableConfigDirectoryIsAnError) {
  // A regular file where the configuration directory should be.
  std::ofstream(root_ / "home/.config") << "x";
  base::Error err = CreateLaunchFile(true, std::string("/usr/bin/larkmesh-gui"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(HasLaunched() == false);
}

TEST_F(LaunchFileTest, RefreshPointsOurEntryAtTheRunningProgram) {
  const std::string here = "/opt/larkmesh/bin/larkmesh-gui";
  const std::string moved = "/home/u/apps/larkmesh-gui";
  const std::string handEdited = "[Desktop Entry]\nType=Application\nExec=env A=1 " + here + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file's content, none: absent
    bool rewritten;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"written at the old path", *DesktopEntry(moved), true},
      {"already this program", *DesktopEntry(here), false},
      {"edited by hand", handEdited, false},
  };
  fs::path file = root_ / "home/.config/autostart/com.larkmesh.gui.desktop";
  for (const Case& c : cases) {
    fs::remove_all(root_ / "home/.config");
    if (c.before) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *c.before;
    }
    auto got = RefreshLaunchFile(here);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.rewritten) << c.name;
    if (!c.before) {
      EXPECT_FALSE(HasLaunched()) << c.name;
    } else {
      EXPECT_EQ(Read(file), c.rewritten ? *DesktopEntry(here) : *c.before) << c.name;
    }
  }

  // A write that fails (a file-size limit stands in for a full disk) keeps the
  // old entry whole and leaves no temporary file.
  {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << *DesktopEntry(moved);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto full = RefreshLaunchFile(here);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(Read(file), *DesktopEntry(moved));
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
  }

  // A failed look-up of the executable leaves the entry alone.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << *DesktopEntry(moved);
  base::Error lookup("readlink /proc/self/exe: no such file or directory");
  auto got = RefreshLaunchFile(lookup);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), lookup);
  EXPECT_EQ(Read(file), *DesktopEntry(moved));
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::launcher
