// The policy as the program's entry uses it, against a log server on
// loopback (LM_LOG_TARGET, read once per process, names it for every test of
// this program).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "buildcfg.h"
#include "logpolicy/logpolicy.h"
#include "testutil/log_sink.h"
#include "testutil/scoped.h"
#include "version/version.h"

namespace lm::logpolicy {
namespace {

using namespace std::chrono_literals;
using testutil::LogEntry;
using testutil::LogSink;
using types::logger::Std;

LogSink* sink = nullptr;

class SinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    sink = new LogSink;
    ::setenv("LM_LOG_TARGET", sink->URL().c_str(), 1);
  }
  void TearDown() override {
    delete sink;
    sink = nullptr;
  }
};
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new SinkEnvironment);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard error into a file for a scope.
class CaptureStderr {
 public:
  explicit CaptureStderr(std::string path) : path_(std::move(path)) {
    saved_ = dup(STDERR_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CaptureStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  int saved_;
};

// The entries of one process run (they share its process identifier), in the
// order of their sequence numbers, which must run 1, 2, 3, ... without gaps.
std::vector<std::string> RunTexts(const std::vector<LogEntry>& all, uint32_t procID) {
  std::vector<std::pair<uint64_t, std::string>> mine;
  for (const auto& e : all) {
    if (e.logtail && e.logtail->proc_id == procID) mine.emplace_back(e.logtail->proc_seq, e.text);
  }
  std::sort(mine.begin(), mine.end());
  std::vector<std::string> texts;
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].first, i + 1) << mine[i].second;
    texts.push_back(mine[i].second);
  }
  // The lines of the shutdown may have gone out too (or come with the next
  // run): they are not part of what the tests compare.
  while (!texts.empty() &&
         (texts.back() == "flushing log.\n" || texts.back() == "logger closing down\n")) {
    texts.pop_back();
  }
  return texts;
}

// The process identifier of the run whose "LogID" line names id.
uint32_t ProcOf(const std::vector<LogEntry>& all, const std::string& marker) {
  for (const auto& e : all) {
    if (e.text == marker && e.logtail) return e.logtail->proc_id;
  }
  return 0;
}

std::string Marker(int n) {
  return base::Sprintf("test marker %d, ipnserver", n);
}
std::string Filtered(int n) {
  return base::Sprintf("test marker %d, lkmserver\n", n);
}

struct RunResult {
  std::vector<std::string> texts;
  std::string publicID;
};

// Creates a policy, logs a marker line, waits until it arrived, shuts down.
RunResult OneRun(int marker) {
  auto p = New(buildcfg::kLogCollection);
  Std().Printf("%s", Marker(marker));
  EXPECT_TRUE(sink->WaitForText(Filtered(marker)));
  base::Error err = p->Shutdown(base::Background());
  EXPECT_FALSE(err) << err.Text();
  RunResult r;
  r.publicID = p->PublicID().String();
  p.reset();
  auto all = sink->Entries();
  r.texts = RunTexts(all, ProcOf(all, Filtered(marker)));
  return r;
}

TEST(Policy, FirstRunCreatesTheIdentityThenKeepsIt) {
  testutil::TempDir dir("policy");
  testutil::Env logs("LM_LOGS_DIR", dir.path().string());
  const std::string conf = dir / (version::CmdName() + ".log.conf");

  RunResult first = OneRun(1);
  ASSERT_GE(first.texts.size(), 5u);
  // Written by the uploader itself, not through the keyword filter.
  EXPECT_EQ(first.texts[0], "logtail started");
  EXPECT_EQ(first.texts[1].rfind("Program starting: v" + std::string(version::Long()) + ", ", 0),
            0u)
      << first.texts[1];
  EXPECT_EQ(first.texts[2], "LogID: " + first.publicID + "\n");
  // The notes went through the keyword filter, paths and all.
  EXPECT_EQ(first.texts[3], ReplaceKeywords(base::Sprintf(
                                "logpolicy.ConfigFromFile %s: open %s: no such file or "
                                "directory\nlogpolicy.Config.Validate for %s: config is nil\n",
                                conf, conf, conf)));
  EXPECT_EQ(first.texts[4], Filtered(1));

  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = ConfigFromFile(conf);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->PublicID.String(), first.publicID);
  EXPECT_EQ(cfg->Collection, buildcfg::kLogCollection);
  // The private ID is in the file only.
  const std::string priv = cfg->PrivateID.MarshalText();
  for (const auto& e : sink->Entries()) EXPECT_EQ(e.text.find(priv), std::string::npos) << e.text;

  // The next run finds the identity: no notes.
  RunResult second = OneRun(2);
  EXPECT_EQ(second.publicID, first.publicID);
  ASSERT_EQ(second.texts.size(), 4u) << testing::PrintToString(second.texts);
  EXPECT_EQ(second.texts[2], "LogID: " + first.publicID + "\n");
  EXPECT_EQ(second.texts[3], Filtered(2));
}

TEST(Policy, AnIdentityThatDoesNotHoldIsReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(Config)> file;  // from a good identity
    std::string note;                         // after "logpolicy.Config.Validate for <path>: "
  };
  const std::vector<Case> cases = {
      {"edited public ID",
       [](Config c) {
         c.PublicID.bytes[5] ^= 0x10;
         return ToJSON(c);
       },
       "config PrivateID does not match PublicID"},
      {"another collection",
       [](Config c) {
         c.Collection = "other.log.example";
         c.PublicID = c.PrivateID.Public();
         return ToJSON(c);
       },
       base::Sprintf("config collection %q does not match %q", "other.log.example",
                     buildcfg::kLogCollection)},
      {"zero private ID",
       [](Config c) {
         c.PrivateID = {};
         c.PublicID = c.PrivateID.Public();
         return ToJSON(c);
       },
       "config has zero PrivateID"},
  };
  int marker = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("policy");
    testutil::Env logs("LM_LOGS_DIR", dir.path().string());
    const std::string conf = dir / (version::CmdName() + ".log.conf");
    Config old = NewConfig(buildcfg::kLogCollection);
    { std::ofstream(conf, std::ios::binary) << c.file(old); }
    RunResult run = OneRun(++marker);
    ASSERT_GE(run.texts.size(), 5u);
    EXPECT_EQ(run.texts[3], ReplaceKeywords(base::Sprintf("logpolicy.Config.Validate for %s: %s\n",
                                                          conf, c.note)));
    auto now = ConfigFromFile(conf);
    ASSERT_TRUE(now.ok());
    EXPECT_FALSE(Validate(&*now, buildcfg::kLogCollection));
    EXPECT_EQ(now->PublicID.String(), run.publicID);
    EXPECT_NE(run.publicID, old.PublicID.String());
  }
}

TEST(Policy, ConsoleTimeStamps) {
  struct Case {
    const char* knob;
    const char* pattern;
  } cases[] = {
      {"1", R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} console stamp test\n)"},
      {"", R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d console stamp test\n)"},  // not a terminal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    testutil::TempDir dir("policy");
    testutil::Env logs("LM_LOGS_DIR", dir.path().string());
    testutil::Env knob("LM_DEBUG_LOG_TIME", std::string(c.knob));
    std::string text;
    {
      CaptureStderr capture(dir / "stderr.txt");
      auto p = New(buildcfg::kLogCollection);
      Std().Printf("console stamp test");
      EXPECT_FALSE(p->Shutdown(base::Background()));
      p.reset();
      text = capture.Text();
    }
    std::regex line(c.pattern);
    bool found = false;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) found |= std::regex_match(l + "\n", line);
    EXPECT_TRUE(found) << text;
  }
}

TEST(Policy, PleasePanicTakesStandardErrorIntoTheBuffer) {
  testutil::TempDir dir("policy");
  testutil::Env logs("LM_LOGS_DIR", dir.path().string());
  testutil::Env panic("LM_PLEASE_PANIC", std::string("true"));
  std::string console;
  {
    CaptureStderr capture(dir / "stderr.txt");
    auto p = New(buildcfg::kLogCollection);
    const std::string raw = "a raw crash report line\n";
    ASSERT_EQ(write(STDERR_FILENO, raw.data(), raw.size()), ssize_t(raw.size()));
    Std().Printf("after the raw line");
    EXPECT_TRUE(sink->WaitForText("after the raw line\n"));
    EXPECT_FALSE(p->Shutdown(base::Background()));
    p.reset();
    console = capture.Text();
  }
  // The raw bytes reached the server as a text entry without the logtail
  // object, ahead of the line logged after them.
  auto all = sink->Entries();
  int rawAt = -1, afterAt = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].text == "a raw crash report line\n") {
      rawAt = int(i);
      EXPECT_FALSE(all[i].logtail.has_value());
    }
    if (all[i].text == "after the raw line\n") afterAt = int(i);
  }
  ASSERT_GE(rawAt, 0);
  EXPECT_LT(rawAt, afterAt);
  // The echo still reached the real standard error; the raw line only through
  // the uploader's notice.
  EXPECT_NE(console.find("after the raw line\n"), std::string::npos) << console;
  EXPECT_NE(console.find("RAW-STDERR: a raw crash report line"), std::string::npos) << console;
  EXPECT_EQ(console.find("\na raw crash report line"), std::string::npos) << console;
}

TEST(Policy, WithoutTheDiskBufferLinesStillGoOut) {
  testutil::TempDir dir("policy");
  testutil::Env logs("LM_LOGS_DIR", dir.path().string());
  const std::string log1 = dir / (version::CmdName() + ".log1.txt");
  ASSERT_EQ(mkdir(log1.c_str(), 0700), 0);
  RunResult run = OneRun(30);
  ASSERT_GE(run.texts.size(), 5u);
  EXPECT_EQ(run.texts[3],
            ReplaceKeywords(base::Sprintf("filch failed: filch: open %s: is a directory\n", log1)));
  EXPECT_EQ(run.texts.back(), Filtered(30));
}

TEST(Policy, ShutdownWithTheServerFailingLeavesTheLinesOnDisk) {
  testutil::TempDir dir("policy");
  testutil::Env logs("LM_LOGS_DIR", dir.path().string());
  sink->SetStatus(503);
  auto p = New(buildcfg::kLogCollection);
  const int before = sink->Requests();
  Std().Printf("%s", Marker(40));
  // Wait until the uploader has tried (and failed) at least once.
  ASSERT_TRUE(sink->WaitForRequests(before));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  (void)p->Shutdown(ctx);
  cancel();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);  // the deadline ended it, not the server
  p.reset();

  // The lines wait in the files, and the next run delivers them.
  sink->SetStatus(200);
  std::string files = ReadFile(dir / (version::CmdName() + ".log1.txt")) +
                      ReadFile(dir / (version::CmdName() + ".log2.txt"));
  EXPECT_NE(files.find("flushing log."), std::string::npos) << files;
  auto again = New(buildcfg::kLogCollection);
  EXPECT_TRUE(sink->WaitForText("flushing log.\n"));
  EXPECT_TRUE(sink->WaitForText("logger closing down\n"));
  EXPECT_FALSE(again->Shutdown(base::Background()));
}

}  // namespace
}  // namespace lm::logpolicy
