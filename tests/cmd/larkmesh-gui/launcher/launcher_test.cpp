/*
 * Tests start-on-login support: the launchd plist text, the XDG autostart desktop entry and
 * reading its program back, where the entry file lives under HOME or XDG_CONFIG_HOME, and writing,
 * removing and refreshing that file, plus finding the window helper program. The desktop entry is
 * also fed to GLib's desktop-entry reader, to check that a session would run it with the expected
 * argument list and would skip it once the program is gone. LaunchFileTest points HOME at a
 * scratch directory, so the file operations touch only that tree and are undone in TearDown.
 */
#include "cmd/larkmesh-gui/launcher/launcher.h"

#include <gio/gdesktopappinfo.h>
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

// The whole plist is compared, including its mixed indentation: the RunAtLoad value line is
// indented by four spaces and the other lines by tabs. Only the & is escaped; the spaces stay.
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
  // XML escaping: < > & become named entities and the quotes become &#39; and &#34;, and an
  // already escaped &amp; is escaped again. Valid UTF-8 and tabs pass through, while the control
  // byte 0x01 and the invalid byte 0xff each become U+FFFD (EF BF BD). The fifth path is split
  // into two literals so that the b is not read as another hex digit of \x01.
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
    // The escaped path must come straight before -startup, as the first ProgramArguments entry.
    EXPECT_NE(got.find("\t\t<string>" + c.want + "</string>\n\t\t<string>-startup"),
              std::string::npos)
        << c.path;
  }
  // false is written with the same four-space indent, right before the dict closes.
  EXPECT_NE(LaunchdPlist({.RunAtLoad = false, .Path = "/x"}).find("\n    <false/>\n\t</dict>"),
            std::string::npos);
}

// TryExec holds the path as it is; Exec holds it in double quotes followed by -startup. The & and
// the space need nothing more.
TEST(DesktopEntryTest, ExactBytesWithAmpersandAndSpace) {
  auto got = DesktopEntry("/opt/Lark & Co/bin/larkmesh-gui");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Larkmesh\n"
            "TryExec=/opt/Lark & Co/bin/larkmesh-gui\n"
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
  // Characters the double quotes already cover, such as ; | < > ~ * ? # ( ) and the single quote,
  // pass unchanged; newline, tab and carriage return are written as the escapes \n, \t and \r, and
  // non-ASCII text is kept.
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
    // The surrounding newlines make the match a whole Exec line.
    EXPECT_NE(got->find("\nExec=" + c.exec + " -startup\n"), std::string::npos) << *got;
  }
}

// A control byte 0x01, DEL or NUL makes DesktopEntry fail rather than write an entry; the explicit
// length keeps the NUL byte in the string.
TEST(DesktopEntryTest, ControlCharactersRefused) {
  for (std::string path :
       {std::string("/opt/a\x01z"), std::string("/opt/a\x7fz"), std::string("/opt/a\0z", 7)}) {
    auto got = DesktopEntry(path);
    EXPECT_FALSE(got.ok()) << path;
  }
}

// What a session's autostart does with the entry: GLib's reader (the one GNOME
// and other GLib-based sessions use) loads an entry only while its TryExec
// names an executable file, and reads both keys back to the program's path.
TEST(DesktopEntryTest, SessionSkipsTheEntryOnceTheProgramIsGone) {
  // mkdtemp makes a fresh directory and writes its real name over the X's in tmpl.
  char tmpl[] = "/tmp/launcher-tryexec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // (A path with "%" is left out: GLib looks for Exec's first word before it
  // turns "%%" into "%", so it never runs such an entry, TryExec or not.)
  for (std::string rel : {"bin/larkmesh-gui", "Lark & Co/bin/larkmesh-gui", R"x(a\b "c"/gui)x",
                          "云雀/gui", "tab\there/gui", "trailing space /gui ", " leading/gui",
                          "semi;colon/gui", "$HOME `id`/gui"}) {
    // Each path becomes a real script under root. It is never run; it only has to exist and be
    // executable for TryExec.
    const fs::path program = root / rel;
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    auto entry = DesktopEntry(program.string());
    ASSERT_TRUE(entry.ok()) << rel;
    const fs::path file = root / "com.larkmesh.gui.desktop";
    // Each load writes over the same entry file and asks GLib to read it; a null result means GLib
    // refused the entry.
    auto load = [&](const std::string& text) {
      std::ofstream(file, std::ios::trunc) << text;
      return g_desktop_app_info_new_from_filename(file.c_str());
    };

    GDesktopAppInfo* info = load(*entry);
    ASSERT_NE(info, nullptr) << "the session does not run the entry for " << rel << ":\n" << *entry;
    // The returned string is newly allocated and freed with g_free.
    char* tryExec = g_desktop_app_info_get_string(info, "TryExec");
    EXPECT_STREQ(tryExec, program.c_str()) << rel;
    g_free(tryExec);
    gchar** argv = nullptr;
    // GLib returns Exec after undoing the entry's escapes, and g_shell_parse_argv then splits it
    // as a shell would. Exactly two words, the unchanged path and -startup, show that the quoting
    // held.
    const char* commandLine = g_app_info_get_commandline(G_APP_INFO(info));
    ASSERT_TRUE(g_shell_parse_argv(commandLine, nullptr, &argv, nullptr)) << rel;
    ASSERT_EQ(g_strv_length(argv), 2u) << rel;
    EXPECT_EQ(std::string(argv[0]), program.string()) << rel;
    EXPECT_STREQ(argv[1], "-startup");
    g_strfreev(argv);
    g_object_unref(info);

    // TryExec alone decides: GLib also looks for Exec's program, which other
    // sessions do not, so here Exec runs a program that is always there.
    std::string tryExecOnly = *entry;
    // The + 1 skips the newline, so the replaced range runs from "Exec=" to just before the line's
    // end.
    const size_t exec = tryExecOnly.find("\nExec=") + 1;
    tryExecOnly.replace(exec, tryExecOnly.find('\n', exec) - exec, "Exec=true -startup");
    info = load(tryExecOnly);
    EXPECT_NE(info, nullptr) << rel;
    if (info) g_object_unref(info);
    // Not executable, then gone: the session skips the entry.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    info = load(tryExecOnly);
    EXPECT_EQ(info, nullptr) << rel << ": not executable";
    if (info) g_object_unref(info);
    fs::remove(program);
    // Both the edited entry and the real one must now be refused; the real one names the missing
    // program in Exec too.
    for (const std::string* text : {&tryExecOnly, &*entry}) {
      info = load(*text);
      EXPECT_EQ(info, nullptr) << rel << ": gone\n" << *text;
      if (info) g_object_unref(info);
    }
  }
  fs::remove_all(root);
}

// EntryExecutable must give back exactly the path that DesktopEntry was given, undoing the
// quoting, the %% and the escapes; a directory named -startup does not confuse it.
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
  // An entry as the release before TryExec wrote it is still ours.
  const std::string legacy =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Larkmesh\n"
      "Exec=\"/opt/Lark & Co/bin/larkmesh-gui\" -startup\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  auto legacyPath = EntryExecutable(legacy);
  ASSERT_TRUE(legacyPath.ok()) << legacyPath.error().Text();
  EXPECT_EQ(*legacyPath, "/opt/Lark & Co/bin/larkmesh-gui");

  // Like every path above, this one yields an entry.
  const std::string ours = *DesktopEntry("/usr/bin/larkmesh-gui");
  const std::string tryExecLine = "TryExec=/usr/bin/larkmesh-gui\n";
  ASSERT_NE(ours.find(tryExecLine), std::string::npos);
  std::string otherTryExec = ours;
  // Only the TryExec value changes, so the entry's two keys no longer name the same program.
  otherTryExec.replace(ours.find(tryExecLine), tryExecLine.size(), "TryExec=/bin/true\n");
  // Each of these must be refused: a TryExec naming another program, a second TryExec line, empty
  // text, text that is no entry, an extra key, a bare unquoted Exec, and an entry cut off just
  // before -startup, which also loses the lines after Exec.
  const std::vector<std::string> edited_entries = {
      otherTryExec,
      ours + "TryExec=/usr/bin/larkmesh-gui\n",
      "",
      "not an entry",
      ours + "Icon=com.larkmesh.gui\n",
      "[Desktop Entry]\nExec=/usr/bin/larkmesh-gui -startup\n",
      ours.substr(0, ours.find(" -startup")) + "\n"};
  for (const std::string& edited : edited_entries) {
    EXPECT_FALSE(EntryExecutable(edited).ok()) << edited;
  }
}

// Points HOME and XDG_CONFIG_HOME at a scratch directory for one test.
class LaunchFileTest : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME unset, paths fall back to HOME/.config; both variables are saved first so
  // TearDown can restore them.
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
    // A variable that was unset before the test is unset again rather than set to empty.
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
    // nullopt records "unset", which is not the same as an empty value.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static std::string Read(const fs::path& p) {
    // Binary mode keeps the bytes as they are, so file contents compare exactly.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The scratch tree, removed whole in TearDown.
  fs::path root_;
  // Each saved variable's name with its value before the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// LaunchFilePath is XDG_CONFIG_HOME/autostart when that value is absolute and
// HOME/.config/autostart otherwise, with the file name com.larkmesh.gui.desktop.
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
  // Without HOME, HomeDir falls back to the user database entry for the effective user.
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
  // ExecutablePath must be absolute and name the same file as /proc/self/exe.
  ASSERT_EQ(exe->front(), '/');
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));

  EXPECT_FALSE(HasLaunched());
  // With umask 0 the permission bits come from CreateLaunchFile alone: 0644 for the file and 0700
  // for the autostart directory. The old umask is put back straight after the call.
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
  // Called with a path, CreateLaunchFile uses it instead of looking up the executable; an empty
  // error means success.
  ASSERT_FALSE(CreateLaunchFile(true, exe));
  fs::path file = *LaunchFilePath();
  std::ofstream(file, std::ios::trunc) << "edited by hand, much longer than the entry itself ...";
  // The file is truncated first, so nothing remains of the longer hand-written text.
  ASSERT_FALSE(CreateLaunchFile(true, exe));
  EXPECT_EQ(Read(file), *DesktopEntry(exe));
}

// Disabling removes the file; disabling again fails with an ErrNotExist error whose text names the
// file.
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

// Any file at that path counts, whatever it holds.
TEST_F(LaunchFileTest, HandPlacedFileCounts) {
  fs::create_directories(root_ / "home/.config/autostart");
  std::ofstream(root_ / "home/.config/autostart/com.larkmesh.gui.desktop") << "not an entry";
  EXPECT_TRUE(HasLaunched());
}

// Given an error in place of the path, CreateLaunchFile returns that same error for enable and
// disable alike, before it creates any directory.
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

// RefreshLaunchFile reports whether it rewrote the entry. It rewrites only an entry
// EntryExecutable accepts whose text differs from DesktopEntry(here); that covers an entry for a
// moved program and one without TryExec for this program. A missing file is not created, and a
// hand-edited entry is left alone.
TEST_F(LaunchFileTest, RefreshPointsOurEntryAtTheRunningProgram) {
  const std::string here = "/opt/larkmesh/bin/larkmesh-gui";
  const std::string moved = "/home/u/apps/larkmesh-gui";
  const std::string handEdited = "[Desktop Entry]\nType=Application\nExec=env A=1 " + here + "\n";
  // As the release before TryExec wrote it, for this very program.
  const std::string legacyHere =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Larkmesh\nExec=\"" + here +
      "\" -startup\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file's content, none: absent
    bool rewritten;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"written at the old path", *DesktopEntry(moved), true},
      {"already this program", *DesktopEntry(here), false},
      {"this program, without TryExec", legacyHere, true},
      {"edited by hand", handEdited, false},
  };
  fs::path file = root_ / "home/.config/autostart/com.larkmesh.gui.desktop";
  for (const Case& c : cases) {
    // Each case starts with no configuration directory at all.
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
    // The entry for the old path forces a rewrite. A 16-byte file-size limit makes the longer
    // write fail, and ignoring SIGXFSZ turns that into a write error instead of ending the
    // process. The limit and the handler are restored right after the call, before any assertion
    // can return from the test.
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
  // The error passed in comes back unchanged, and the file is not touched.
  auto got = RefreshLaunchFile(lookup);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), lookup);
  EXPECT_EQ(Read(file), *DesktopEntry(moved));
}

// WindowProgramFor looks first in kInstalledWindowDir relative to the program's directory and then
// beside the program, taking only a file that can be run. For exe root/prefix/bin/larkmesh-gui the
// installed place is root/prefix/libexec/larkmesh-gui/larkmesh-gui-window, returned without the
// bin/.. step.
TEST_F(LaunchFileTest, WindowProgramInstalledElseBeside) {
  const fs::path bin = root_ / "prefix/bin";
  const fs::path libexec = root_ / "prefix/libexec/larkmesh-gui";
  fs::create_directories(bin);
  fs::create_directories(libexec);
  const std::string exe = (bin / "larkmesh-gui").string();
  const fs::path installed = libexec / "larkmesh-gui-window";
  const fs::path beside = bin / "larkmesh-gui-window";
  // Writes a stub script with the given permissions.
  auto place = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  EXPECT_EQ(std::string(kInstalledWindowDir), "../libexec/larkmesh-gui");

  // A build tree: only beside the program.
  place(beside, fs::perms::owner_all);
  EXPECT_EQ(WindowProgramFor(exe), beside.string());
  // Installed: the helper's own place wins, even over one left beside.
  place(installed, fs::perms::owner_all);
  EXPECT_EQ(WindowProgramFor(exe), installed.string());
  fs::remove(beside);
  EXPECT_EQ(WindowProgramFor(exe), installed.string());
  // Something there that cannot run is not taken.
  fs::permissions(installed, fs::perms::owner_read);
  EXPECT_EQ(WindowProgramFor(exe), beside.string());
  fs::remove(installed);
  // A directory of that name is passed over too.
  fs::create_directory(installed);
  EXPECT_EQ(WindowProgramFor(exe), beside.string());

  // This test program's own: beside it, in the build tree.
  auto own = WindowProgramPath();
  ASSERT_TRUE(own.ok());
  // WindowProgramPath is expected to find the helper in the same directory as this test binary.
  EXPECT_EQ(fs::path(*own).parent_path(), fs::path(*ExecutablePath()).parent_path());
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::launcher
