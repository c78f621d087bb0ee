// Desktop services without a display: the dialog helpers over the recording
// double, and opening addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/desktop.h"

namespace lm::desktop {
namespace {

using namespace std::chrono_literals;

// ErrorDialog returns nothing, so only the recorded dialog is checked: its title, text, a single
// OK button that is also the default, the stop icon, and its String() form.
TEST(DesktopDialogs, ErrorDialogShape) {
  Recorder r;
  r.QueueDialogAnswer("whatever");  // ignored
  ErrorDialog(r, "发生错误", "state store: permission denied");
  ASSERT_EQ(r.Dialogs().size(), 1u);
  EXPECT_EQ(
      r.Dialogs()[0],
      (Dialog{"发生错误", "state store: permission denied", {"OK"}, "OK", DialogIcon::kStop}));
  EXPECT_EQ(r.Dialogs()[0].String(),
            "Dialog{title \"发生错误\", text \"state store: permission denied\", buttons "
            "[\"OK\"], default \"OK\", icon stop}");
}

// QuestionDialog is true only for the exact answer "Yes"; "yes", the empty answer of a closed
// dialog and the default "No" all give false. A failing dialog returns its error unchanged.
TEST(DesktopDialogs, QuestionIsYesOnlyForYes) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the default button
    base::Error err;
    bool ok, yes;
  };
  const Case cases[] = {
      {"yes", "Yes", {}, true, true},
      {"no", "No", {}, true, false},
      {"default", std::nullopt, {}, true, false},
      {"closed", "", {}, true, false},
      {"other text", "yes", {}, true, false},
      {"failed", std::nullopt, base::Error("no display"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Recorder per case, so that queued answers and failures do not carry over.
    Recorder r;
    if (c.answer) r.QueueDialogAnswer(*c.answer);
    if (c.err) r.FailDialogs(c.err);
    base::Result<bool> got = QuestionDialog(r, "Run exit node?", "sure?");
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.yes);
    } else {
      EXPECT_EQ(got.error(), c.err);
    }
    // The dialog is recorded even when showing it fails, as in the "failed" case.
    ASSERT_EQ(r.Dialogs().size(), 1u);
    EXPECT_EQ(r.Dialogs()[0],
              (Dialog{"Run exit node?", "sure?", {"No", "Yes"}, "No", DialogIcon::kQuestion}));
  }
}

// Before FailClipboard and FailNotify the calls return no error; afterwards they return the given
// errors. Failed calls are still recorded, but Clipboard() keeps the last successful write.
TEST(DesktopRecorder, RecordsAndFails) {
  Recorder r;
  EXPECT_FALSE(r.SetClipboard("100.64.0.5"));
  EXPECT_FALSE(r.Notify("This device", "copied"));
  r.FailClipboard(base::Error("no clipboard"));
  r.FailNotify(base::Error("no service"));
  EXPECT_TRUE(r.SetClipboard("fd00::5"));
  EXPECT_TRUE(r.Notify("Larkmesh", "x"));
  r.OpenURL("https://example.com/");
  EXPECT_EQ(r.Clipboard(), "100.64.0.5");  // the failed write changed nothing
  EXPECT_EQ(r.ClipboardWrites(), (std::vector<std::string>{"100.64.0.5", "fd00::5"}));
  EXPECT_EQ(r.Notifications(),
            (std::vector<Recorder::Notification>{{"This device", "copied"}, {"Larkmesh", "x"}}));
  EXPECT_EQ(r.OpenedURLs(), (std::vector<std::string>{"https://example.com/"}));
}

// The whole file as bytes; a missing file gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Each test gets its own temporary directory holding a shell-script opener; TearDown removes the
// directory.
struct DesktopOpen : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/lm-open-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    // A stand-in for xdg-open: waits until released, then records how many
    // arguments it got and each one on a line of its own.
    opener = dir + "/opener";
    // The script waits until a release file appears, so the test can see that OpenURL has already
    // returned. It writes args.tmp and then renames it, so a reader polling for args never sees a
    // partly written file.
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "while [ ! -e '" << dir << "/release' ]; do sleep 0.02; done\n"
                          << "printf '%s\\n' \"$#\" \"$@\" > '" << dir << "/args.tmp'\n"
                          << "mv '" << dir << "/args.tmp' '" << dir << "/args'\n";
    chmod(opener.c_str(), 0700);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir, opener;
};

// The address contains a space, $(...), backticks and quotes. The opener must receive it as
// exactly one argument ("1", then the address), and no shell may run it, so pwned must never
// appear.
TEST_F(DesktopOpen, AddressIsOneArgumentAndNothingWaits) {
  std::vector<std::string> logged;
  auto d = NewDesktop(
      {[&](std::string_view f, base::Args a) { logged.push_back(base::Sprintfv(f, a)); }, opener});
  const std::string url = "https://example.com/a b?x=1&y=$(touch " + dir + "/pwned);`id`'\"";
  d->OpenURL(url);
  // The opener is still held: OpenURL came back without waiting for it.
  EXPECT_FALSE(Exists(dir + "/args"));
  std::ofstream(dir + "/release") << "";
  // Waits at most 1000 × 10 ms, about 10 s, for the opener to finish.
  for (int i = 0; i < 1000 && !Exists(dir + "/args"); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(dir + "/args"), "1\n" + url + "\n");
  EXPECT_FALSE(Exists(dir + "/pwned"));
  // A start that succeeds logs nothing.
  EXPECT_TRUE(logged.empty());
}

// When the opener cannot be started, OpenURL logs exactly one line that begins with "could not
// open link: " and names the opener's path.
TEST_F(DesktopOpen, StartFailureIsLogged) {
  std::vector<std::string> logged;
  auto d =
      NewDesktop({[&](std::string_view f, base::Args a) { logged.push_back(base::Sprintfv(f, a)); },
                  dir + "/missing-opener"});
  d->OpenURL("https://example.com/");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("could not open link: ", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("missing-opener"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace lm::desktop
