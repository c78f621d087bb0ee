#include "logtail/filch/filch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "testutil/scoped.h"

namespace lm::logtail::filch {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void SetMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

ino_t Inode(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Reads lines until the buffer reports none; errors are kept in the list as
// "ERR <text>".
std::vector<std::string> Drain(Filch& f) {
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) {
    std::string line;
    base::Error err = f.TryReadLine(line);
    if (err) {
      out.push_back("ERR " + err.Text());
      continue;
    }
    if (line.empty()) break;
    out.push_back(line);
  }
  return out;
}

class FilchTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"filch"};
  std::string prefix_ = dir_ / "larkmesh-gui";
  std::string log1_ = prefix_ + ".log1.txt";
  std::string log2_ = prefix_ + ".log2.txt";

  std::unique_ptr<Filch> Open(Options opts = {}) {
    auto f = Filch::New(prefix_, opts);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return f.ok() ? std::move(*f) : nullptr;
  }
};

// What a start finds in the two files, and what it makes of them: the lines
// read first (oldest first), and the file new lines go to, with what it holds
// after one written line.
TEST_F(FilchTest, RecoveryAtStart) {
  struct Case {
    const char* name;
    const char* log1;
    const char* log2;
    time_t mtime1, mtime2;
    std::vector<std::string> read;
    int writeTo;  // 1 or 2
    const char* written;
  };
  const std::vector<Case> cases = {
      {"first only", "a\nb\n", "", 100, 200, {"a\n", "b\n"}, 2, "new\n"},
      {"second only", "", "a\nb\n", 100, 200, {"a\n", "b\n"}, 1, "new\n"},
      {"both empty", "", "", 100, 200, {}, 1, "new\n"},
      // Both hold lines: the newer stays the write side, its lines ahead of
      // the new ones.
      {"both, first older", "a\nb\n", "c\n", 100, 200, {"a\n", "b\n", "c\n"}, 2, "c\nnew\n"},
      {"both, second older", "c\n", "a\nb\n", 200, 100, {"a\n", "b\n", "c\n"}, 1, "c\nnew\n"},
      {"both, same time: second counts as older",
       "c\n",
       "a\n",
       100,
       100,
       {"a\n", "c\n"},
       1,
       "c\nnew\n"},
      // A crash in the middle of a write leaves a last line without LF.
      {"half-written last line", "a\nhal", "", 100, 200, {"a\n", "hal"}, 2, "new\n"},
      {"older ends in a half line",
       "a\nhal",
       "c\n",
       100,
       200,
       {"a\n", "hal", "c\n"},
       2,
       "c\nnew\n"},
      // The new line does not run into the newer file's half line.
      {"newer ends in a half line",
       "a\n",
       "c\nhal",
       100,
       200,
       {"a\n", "c\n", "hal\n"},
       2,
       "c\nhal\nnew\n"},
      {"older longer than newer",
       "a-long-line\nanother-long-line\n",
       "c\n",
       100,
       200,
       {"a-long-line\n", "another-long-line\n", "c\n"},
       2,
       "c\nnew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log1_, c.log1);
    WriteFile(log2_, c.log2);
    SetMtime(log1_, c.mtime1);
    SetMtime(log2_, c.mtime2);
    auto f = Open();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Recovered(), static_cast<int64_t>(strlen(c.log1) + strlen(c.log2)));

    size_t n = 0;
    ASSERT_FALSE(f->Write("new\n", &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ReadFile(c.writeTo == 1 ? log1_ : log2_), c.written);

    std::vector<std::string> want = c.read;
    want.push_back("new\n");
    EXPECT_EQ(Drain(*f), want);
    // Read to the end, both files are empty on disk.
    EXPECT_EQ(ReadFile(log1_), "");
    EXPECT_EQ(ReadFile(log2_), "");
    EXPECT_FALSE(f->Close());
  }
}

// A run killed at any point leaves the two files in one of these states; the
// next start reads every line not yet delivered once, oldest first. Lines
// 1 and 2 are the older file's (the read side), 3 and 4 the newer's (the
// write side). A delivered line is zeroed (Commit).
TEST_F(FilchTest, WhatAKillLeavesIsReadOnceInOrder) {
  const std::string nul2(4, '\0');  // lines 1 and 2, delivered
  struct Case {
    const char* name;
    std::string older, newer;
    time_t olderTime, newerTime;
    std::vector<std::string> read;  // the new line comes after these
  };
  const std::vector<Case> cases = {
      {"in a read pass, nothing delivered",
       "1\n2\n",
       "3\n4\n",
       100,
       200,
       {"1\n", "2\n", "3\n", "4\n"}},
      {"after a start that dated the read side back",
       "1\n2\n",
       "3\n4\n",
       1,
       200,
       {"1\n", "2\n", "3\n", "4\n"}},
      {"after a delivery", std::string(2, '\0') + "2\n", "3\n4\n", 100, 200, {"2\n", "3\n", "4\n"}},
      // Zeroing dates the file to the present; Commit puts its time back next.
      {"between zeroing and putting the time back",
       std::string(2, '\0') + "2\n",
       "3\n4\n",
       300,
       200,
       {"2\n", "3\n", "4\n"}},
      {"everything delivered, the read side not yet emptied",
       nul2,
       "3\n4\n",
       300,
       200,
       {"3\n", "4\n"}},
      {"in the middle of a write", "1\n2\n", "3\n4", 100, 200, {"1\n", "2\n", "3\n", "4\n"}},
      // The start ended the newer file's last line, and was killed.
      {"after a start that ended the half line",
       "1\n2\n",
       "3\n4\n",
       1,
       300,
       {"1\n", "2\n", "3\n", "4\n"}},
      // What the earlier start-up, which appended the newer file to the older
      // one and then emptied the newer, left when killed in between: the
      // older file, dated to the present, with a copy of the newer file's first
      // line. Read in the order of the times, the copy and the older lines come
      // after the newer's; after a delivery (the older file starts with NUL
      // bytes) the order is kept, with only the copy twice.
      {"earlier start-up: half appended",
       "1\n2\n3\n",
       "3\n4\n",
       300,
       200,
       {"3\n", "4\n", "1\n", "2\n", "3\n"}},
      {"earlier start-up: half appended after a delivery",
       std::string(2, '\0') + "2\n3\n",
       "3\n4\n",
       300,
       200,
       {"2\n", "3\n", "3\n", "4\n"}},
  };
  for (bool olderIsFirst : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(base::Sprintf("%s, the older file is log%d", c.name, olderIsFirst ? 1 : 2));
      const std::string& older = olderIsFirst ? log1_ : log2_;
      const std::string& newer = olderIsFirst ? log2_ : log1_;
      WriteFile(older, c.older);
      WriteFile(newer, c.newer);
      SetMtime(older, c.olderTime);
      SetMtime(newer, c.newerTime);
      {
        auto f = Open();
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->Write("new", nullptr));
        std::vector<std::string> want = c.read;
        want.push_back("new\n");
        EXPECT_EQ(Drain(*f), want);
      }
      // A start moves no line from one file into the other (it only ends a
      // half line), so wherever it is killed it leaves the files as good as
      // it found them: the next start reads the same.
      WriteFile(older, c.older);
      WriteFile(newer, c.newer);
      SetMtime(older, c.olderTime);
      SetMtime(newer, c.newerTime);
      Open().reset();
      EXPECT_EQ(ReadFile(older), c.older);
      EXPECT_EQ(ReadFile(newer), c.newer.ends_with('\n') ? c.newer : c.newer + "\n");
      auto f = Open();
      ASSERT_TRUE(f);
      EXPECT_EQ(Drain(*f), c.read);
    }
  }
}

// Runs killed one after the other, each writing lines and delivering some
// while it reads (every start finds lines on both sides after a while): every
// line is delivered once, in the order written. Lines read but not yet
// delivered at a kill are read again by the next run.
TEST_F(FilchTest, KilledRunsDeliverEveryLineOnceInOrder) {
  auto num = [](const std::string& line) { return std::stoi(line); };
  int next = 0;
  std::vector<int> delivered;
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE(base::Sprintf("run %d", run));
    auto f = Open();
    ASSERT_TRUE(f);
    if (run % 6 == 5) continue;  // killed right after the start
    auto write = [&](int n) {
      for (int i = 0; i < n; ++i) ASSERT_FALSE(f->Write(base::Sprintf("%d", next++), nullptr));
    };
    std::string line;
    auto deliver = [&](int n) {
      std::vector<int> batch;
      for (int i = 0; i < n; ++i) {
        ASSERT_FALSE(f->TryReadLine(line));
        if (line.empty()) break;
        batch.push_back(num(line));
      }
      ASSERT_FALSE(f->Commit());
      delivered.insert(delivered.end(), batch.begin(), batch.end());
    };
    write(2 + run % 3);
    deliver(1 + run % 2);
    write(3);  // in the same clock tick as the swap, often
    deliver(2);
    ASSERT_FALSE(f->TryReadLine(line));  // in flight at the kill
    // Killed: the destructor closes the files and changes nothing in them.
  }
  auto f = Open();
  for (const std::string& line : Drain(*f)) delivered.push_back(num(line));
  std::vector<int> want(static_cast<size_t>(next));
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(delivered, want);
}

TEST_F(FilchTest, WriteForms) {
  struct Case {
    std::string in;
    size_t n;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"line\n", 5, "line\n"},
      {"line", 5, "line\n"},  // an LF is appended and counted
      {"", 1, "\n"},          // an empty write stores a lone LF
      {"two\nlines", 10, "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    auto f = Open();
    size_t n = 0;
    ASSERT_FALSE(f->Write(c.in, &n));
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(ReadFile(log1_), c.stored);
    std::string back;
    for (const std::string& line : Drain(*f)) back += line;
    EXPECT_EQ(back, c.stored);
  }
}

TEST_F(FilchTest, IdleBufferReadsNothing) {
  auto f = Open();
  for (int i = 0; i < 3; ++i) {  // each call swaps two empty files
    std::string line = "stale";
    EXPECT_FALSE(f->TryReadLine(line));
    EXPECT_EQ(line, "");
  }
  ASSERT_FALSE(f->Write("x", nullptr));
  EXPECT_EQ(Drain(*f), std::vector<std::string>{"x\n"});
}

TEST_F(FilchTest, ReadsInterleaveWithWrites) {
  auto f = Open();
  ASSERT_FALSE(f->Write("1", nullptr));
  ASSERT_FALSE(f->Write("2", nullptr));
  std::string line;
  ASSERT_FALSE(f->TryReadLine(line));
  EXPECT_EQ(line, "1\n");
  // Written during a read pass: read after the pass's lines.
  ASSERT_FALSE(f->Write("3", nullptr));
  EXPECT_EQ(Drain(*f), (std::vector<std::string>{"2\n", "3\n"}));
}

TEST_F(FilchTest, SizeIsCheckedBeforeThe101stWrite) {
  auto f = Open({.MaxFileSize = 1});
  std::string hundred;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_FALSE(f->Write(base::Sprintf("line %d", i), nullptr));
    hundred += base::Sprintf("line %d\n", i);
  }
  // The 100th write did not check: everything is still on the write side.
  EXPECT_EQ(ReadFile(log1_), hundred);
  EXPECT_EQ(ReadFile(log2_), "");

  // The 101st did: the write side's lines are the read side's now, and new
  // lines go to the other file.
  ASSERT_FALSE(f->Write("line 101", nullptr));
  EXPECT_EQ(ReadFile(log1_), hundred);
  EXPECT_EQ(ReadFile(log2_), "line 101\n");

  // The moved lines are read first, then the newer one; a line written now
  // does not overwrite anything.
  ASSERT_FALSE(f->Write("line 102", nullptr));
  std::vector<std::string> want;
  for (int i = 1; i <= 102; ++i) want.push_back(base::Sprintf("line %d\n", i));
  EXPECT_EQ(Drain(*f), want);
}

// A reader that fell behind when the write side went over its limit: the
// unread older lines make way for the newer ones, and nothing of the longer
// old read side is left behind the moved lines.
TEST_F(FilchTest, MoveWhileReaderIsBehind) {
  std::string old;
  for (int i = 0; i < 300; ++i) old += base::Sprintf("an old line that was never read, %03d\n", i);
  WriteFile(log1_, old);
  auto f = Open({.MaxFileSize = 1});
  std::string line;
  ASSERT_FALSE(f->TryReadLine(line));
  EXPECT_EQ(line, "an old line that was never read, 000\n");

  for (int i = 1; i <= 101; ++i) ASSERT_FALSE(f->Write(base::Sprintf("new %d", i), nullptr));
  std::vector<std::string> want;
  for (int i = 1; i <= 101; ++i) want.push_back(base::Sprintf("new %d\n", i));
  EXPECT_EQ(Drain(*f), want);
}

TEST_F(FilchTest, LongLines) {
  const std::string fits(kMaxLineSize - 1, 'f');      // with its LF exactly the limit
  const std::string tooLong(kMaxLineSize, 't');       // with its LF one byte over
  const std::string huge(3 * kMaxLineSize + 7, 'h');  // several buffers to skip
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {"fits", "a\n" + fits + "\nb\n", {"a\n", fits + "\n", "b\n"}},
      {"one byte over", "a\n" + tooLong + "\nb\n", {"a\n", "ERR filch: line too long", "b\n"}},
      {"huge, lines after it",
       "a\n" + huge + "\nb\nc\n",
       {"a\n", "ERR filch: line too long", "b\n", "c\n"}},
      {"huge, at the end without LF", "a\n" + huge, {"a\n", "ERR filch: line too long"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log1_, c.content);
    WriteFile(log2_, "");
    auto f = Open();
    ASSERT_FALSE(f->Write("after", nullptr));
    std::vector<std::string> want = c.read;
    want.push_back("after\n");
    EXPECT_EQ(Drain(*f), want);
    EXPECT_EQ(ReadFile(log1_), "");
    EXPECT_EQ(ReadFile(log2_), "");
  }
}

TEST_F(FilchTest, StandardErrorTakenOverAndGivenBack) {
  const ino_t before = Inode(STDERR_FILENO);
  {
    auto f = Open({.ReplaceStderr = true});
    ASSERT_TRUE(f);
    ASSERT_GE(f->OrigStderr(), 0);
    EXPECT_EQ(Inode(f->OrigStderr()), before);
    EXPECT_EQ(Inode(STDERR_FILENO), Inode(log1_));

    const std::string raw = "raw text on descriptor 2\n";
    ASSERT_EQ(write(STDERR_FILENO, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    ASSERT_FALSE(f->Write("{\"text\": \"entry\"}\n", nullptr));
    std::string line;
    ASSERT_FALSE(f->TryReadLine(line));
    EXPECT_EQ(line, raw);
    // The swap pointed descriptor 2 at the new write side.
    EXPECT_EQ(Inode(STDERR_FILENO), Inode(log2_));
    const std::string raw2 = "written after the swap\n";
    ASSERT_EQ(write(STDERR_FILENO, raw2.data(), raw2.size()), static_cast<ssize_t>(raw2.size()));
    EXPECT_EQ(Drain(*f), (std::vector<std::string>{"{\"text\": \"entry\"}\n", raw2}));

    EXPECT_FALSE(f->Close());
    EXPECT_EQ(Inode(STDERR_FILENO), before);
    EXPECT_EQ(f->OrigStderr(), -1);
    EXPECT_EQ(f->Close().Text(), "invalid argument");
    EXPECT_TRUE(f->Write("late", nullptr));
  }
  // Destroyed without Close: standard error comes back too.
  {
    auto f = Open({.ReplaceStderr = true});
    EXPECT_NE(Inode(STDERR_FILENO), before);
  }
  EXPECT_EQ(Inode(STDERR_FILENO), before);
}

TEST_F(FilchTest, OpenFailure) {
  auto f = Filch::New(dir_ / "missing/larkmesh-gui");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "filch: open " + (dir_ / "missing/larkmesh-gui.log1.txt") +
                                  ": no such file or directory");
}

// Files may not grow past a limit (the file-size resource limit, with its
// signal ignored, stands for a full disk here).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t oldHandler_;
};

TEST_F(FilchTest, FullDiskFailsTheWriteAndKeepsStoredLines) {
  auto f = Open();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(f->Write(base::Sprintf("stored %d", i), nullptr));
  const std::string stored = ReadFile(log1_);
  {
    FileSizeLimit limit(stored.size() + 20);
    size_t n = 99;
    // 33 bytes: the first 20 get in before the limit.
    base::Error err = f->Write("this line does not fit in the file", &n);
    EXPECT_EQ(err.Text(), "write " + log1_ + ": file too large");
    EXPECT_EQ(n, 0u);
    err = f->Write("nor does this one, which is even longer", &n);
    EXPECT_TRUE(err);
    // Nothing of them was left behind.
    EXPECT_EQ(ReadFile(log1_), stored);
  }
  ASSERT_FALSE(f->Write("after the limit", nullptr));
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(base::Sprintf("stored %d\n", i));
  want.push_back("after the limit\n");
  EXPECT_EQ(Drain(*f), want);
}

// The write side over its limit on a full disk: its lines become the read
// side's without being copied, so the move needs no room.
TEST_F(FilchTest, MoveOnAFullDiskLosesNothing) {
  auto f = Open({.MaxFileSize = 1});
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_FALSE(f->Write(base::Sprintf("line %d", i), nullptr));
    want.push_back(base::Sprintf("line %d\n", i));
  }
  const std::string stored = ReadFile(log1_);
  {
    FileSizeLimit limit(stored.size() / 2);
    size_t n = 0;
    ASSERT_FALSE(f->Write("line 101", &n));
    EXPECT_EQ(n, 9u);
    want.push_back("line 101\n");
    EXPECT_EQ(ReadFile(log1_), stored);
  }
  ASSERT_FALSE(f->Write("line 102", nullptr));
  want.push_back("line 102\n");
  EXPECT_EQ(Drain(*f), want);
}

// Runs killed around the move of a write side over its limit (a reader far
// behind, which has read one of the old lines): the lines not yet read when the
// move came are dropped, every other line is read once, in order.
TEST_F(FilchTest, KilledAroundAMoveEveryLineOnce) {
  struct Case {
    const char* name;
    int writes;         // lines written after the first read (the 101st moves)
    int readAfter;      // lines read (and delivered) after them
    bool oldLinesRead;  // the old lines are still there at the next start
    int firstNew;       // the first of the new lines the next start reads
  };
  const std::vector<Case> cases = {
      {"killed before the move", 100, 0, true, 1},
      {"killed right after the move", 101, 0, false, 1},
      {"killed after the move and more lines", 150, 0, false, 1},
      {"killed after the move and a delivery", 150, 20, false, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log1_, "old 1\nold 2\nold 3\n");
    WriteFile(log2_, "");
    {
      auto f = Open({.MaxFileSize = 1});
      std::string line;
      ASSERT_FALSE(f->TryReadLine(line));
      ASSERT_EQ(line, "old 1\n");
      for (int i = 1; i <= c.writes; ++i)
        ASSERT_FALSE(f->Write(base::Sprintf("new %d", i), nullptr));
      for (int i = 1; i <= c.readAfter; ++i) {
        ASSERT_FALSE(f->TryReadLine(line));
        ASSERT_EQ(line, base::Sprintf("new %d\n", i));
      }
      if (c.readAfter > 0) {
        ASSERT_FALSE(f->Commit());
      }
      // Killed.
    }
    auto f = Open();
    std::vector<std::string> want;
    if (c.oldLinesRead) want = {"old 1\n", "old 2\n", "old 3\n"};
    for (int i = c.firstNew; i <= c.writes; ++i) want.push_back(base::Sprintf("new %d\n", i));
    EXPECT_EQ(Drain(*f), want);
  }
}

// A start on a full disk: the recovered lines need no room (nothing is copied),
// and all of them are read. Ending the newer file's half line fails: that is
// reported on standard error, and the next line runs into the half one.
TEST_F(FilchTest, StartOnAFullDiskLosesNothing) {
  std::vector<std::string> newerLines;
  std::string newerFull;
  for (int i = 0; i < 10; ++i) {
    newerLines.push_back(base::Sprintf("newer line %d of the run before\n", i));
    newerFull += newerLines.back();
  }
  struct Case {
    const char* name;
    std::string newer;
    std::string note;  // on standard error
    std::vector<std::string> lastRead;
  };
  const std::vector<Case> cases = {
      {"newer lines whole", newerFull, "", {"new\n"}},
      {"newer ends in a half line",
       newerFull + "half",
       "filch: ending the last line: write " + log2_ + ": file too large\n",
       {"halfnew\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log1_, "older 1\nolder 2\n");
    WriteFile(log2_, c.newer);
    SetMtime(log1_, 100);
    SetMtime(log2_, 200);

    const std::string captured = dir_ / "stderr.txt";
    std::unique_ptr<Filch> f;
    {
      int saved = dup(STDERR_FILENO);
      int out = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(out, 0);
      dup2(out, STDERR_FILENO);
      close(out);
      {
        // Not a byte more fits into the newer file.
        FileSizeLimit limit(c.newer.size());
        auto made = Filch::New(prefix_);
        if (made.ok()) f = std::move(*made);
      }
      dup2(saved, STDERR_FILENO);
      close(saved);
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadFile(captured), c.note);

    ASSERT_FALSE(f->Write("new", nullptr));
    std::vector<std::string> want = {"older 1\n", "older 2\n"};
    want.insert(want.end(), newerLines.begin(), newerLines.end());
    want.insert(want.end(), c.lastRead.begin(), c.lastRead.end());
    EXPECT_EQ(Drain(*f), want);
  }
}

// A run killed in the middle of a read pass: the next run reads what was not
// delivered (Commit) yet, once, in order, and nothing delivered again.
TEST_F(FilchTest, DeliveredLinesAreNotReadAgainAfterARestart) {
  struct Case {
    const char* name;
    int commitAfter;        // lines read, then Commit; -1: no Commit
    int readMore;           // further lines read without a Commit before the "kill"
    int lineSize;           // bytes of each of the 200 lines, LF included
    std::vector<int> want;  // numbers of the lines the next run reads
  };
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  const std::vector<Case> cases = {
      {"no commit: everything again", -1, 5, 40, range(0, 199)},
      {"commit after 3", 3, 0, 40, range(3, 199)},
      {"lines read after the commit come again", 3, 40, 40, range(3, 199)},
      {"everything delivered, end of file not yet seen", 200, 0, 40, {}},
      // 150 KiB of delivered lines: more than the longest line the reader
      // takes, skipped all the same.
      {"a long delivered stretch", 150, 0, 1024, range(150, 199)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log1_, "");
    WriteFile(log2_, "");
    auto line = [&](int i) {
      std::string s = base::Sprintf("line %03d ", i);
      s.resize(static_cast<size_t>(c.lineSize) - 1, 'x');
      return s + "\n";
    };
    {
      auto f = Open();
      ASSERT_TRUE(f);
      for (int i = 0; i < 200; ++i) ASSERT_FALSE(f->Write(line(i), nullptr));
      std::string got;
      int read = 0;
      for (; read < std::max(c.commitAfter, 0); ++read) {
        ASSERT_FALSE(f->TryReadLine(got));
        ASSERT_EQ(got, line(read));
      }
      if (c.commitAfter >= 0) {
        ASSERT_FALSE(f->Commit());
      }
      for (int i = 0; i < c.readMore; ++i, ++read) {
        ASSERT_FALSE(f->TryReadLine(got));
        ASSERT_EQ(got, line(read));
      }
      // Killed: the files stay as they are (Close truncates nothing).
    }
    auto f = Open();
    ASSERT_TRUE(f);
    std::vector<std::string> want;
    for (int i : c.want) want.push_back(line(i));
    EXPECT_EQ(Drain(*f), want);
    EXPECT_FALSE(f->Close());
  }
}

// Zeroing delivered lines keeps the read side's modification time, from which
// the next run tells the older file (read first) from the newer: lines written
// during the pass still come after the rest of the read side.
TEST_F(FilchTest, CommitKeepsTheReadSideOlderThanTheWriteSide) {
  {
    auto f = Open();
    for (const char* s : {"a", "b", "c", "d"}) ASSERT_FALSE(f->Write(s, nullptr));
    std::string got;
    ASSERT_FALSE(f->TryReadLine(got));  // swaps: log1 is read, log2 written
    ASSERT_EQ(got, "a\n");
    ASSERT_FALSE(f->Write("new", nullptr));
    SetMtime(log1_, 100);
    SetMtime(log2_, 200);
    ASSERT_FALSE(f->TryReadLine(got));
    ASSERT_EQ(got, "b\n");
    ASSERT_FALSE(f->Commit());
    struct stat st {};
    ASSERT_EQ(stat(log1_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 100);
    // The delivered bytes read as NUL; the file keeps its size.
    EXPECT_EQ(ReadFile(log1_), std::string(4, '\0') + "c\nd\n");
  }
  auto f = Open();
  EXPECT_EQ(Drain(*f), (std::vector<std::string>{"c\n", "d\n", "new\n"}));
}

// The file that becomes the read side is dated back to the first second of
// 1970, so that it stays the older one whatever time the write side's lines
// get: one in the same clock tick as the read side's last line, or an earlier
// one (here: a clock set back to 1970's 50th second).
TEST_F(FilchTest, TheReadSideStaysOlderWhateverTheClock) {
  {
    auto f = Open();
    for (const char* s : {"a", "b"}) ASSERT_FALSE(f->Write(s, nullptr));
    std::string got;
    ASSERT_FALSE(f->TryReadLine(got));  // swaps: log1 is read, log2 written
    ASSERT_EQ(got, "a\n");
    ASSERT_FALSE(f->Write("c", nullptr));
    SetMtime(log2_, 50);
  }
  auto f = Open();
  EXPECT_EQ(Drain(*f), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

// Runs body in a child process that the kernel kills (SIGXFSZ, which cannot
// be told from a SIGKILL by what it leaves on disk) when a write reaches
// byte `limit` of a file: a kill at a chosen point of a run. Whether the
// child was killed so; it fails the test on any other end.
bool KilledAtByte(rlim_t limit, const std::function<void(const std::function<void()>&)>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_DUMPABLE, 0);  // no core file
    signal(SIGXFSZ, SIG_DFL);
    body([limit] {
      struct rlimit lim {};
      getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = limit;
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    });
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return false;
}

// A start killed at a byte of what it writes: the next start reads every
// line once, in order.
TEST_F(FilchTest, StartKilledAtAnyByteOfItsWrites) {
  const std::string older = "old 1\nold 2\n", newer = "new 1\nnew 2\nhalf";
  struct Case {
    rlim_t limit;
    bool killed;  // the start writes only the LF that ends the half line
  };
  const std::vector<Case> cases = {
      {older.size() + 1, true},  {newer.size(), true},
      {newer.size() + 1, false}, {older.size() + newer.size() - 1, false},
      {RLIM_INFINITY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("limit %d", static_cast<int>(c.limit)));
    WriteFile(log1_, older);
    WriteFile(log2_, newer);
    SetMtime(log1_, 100);
    SetMtime(log2_, 200);
    EXPECT_EQ(KilledAtByte(c.limit,
                           [&](const std::function<void()>& limitWrites) {
                             limitWrites();
                             if (!Filch::New(prefix_).ok()) _exit(4);
                           }),
              c.killed);
    auto f = Open();
    ASSERT_FALSE(f->Write("after", nullptr));
    EXPECT_EQ(Drain(*f), (std::vector<std::string>{"old 1\n", "old 2\n", "new 1\n", "new 2\n",
                                                   "half\n", "after\n"}));
  }
}

// The move of a write side over its limit killed at a byte of what it
// writes, the reader far behind: the next start reads the moved lines once, in
// order (the old lines not yet read are dropped by the move).
TEST_F(FilchTest, MoveKilledAtAnyByteOfItsWrites) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += base::Sprintf("new %d\n", i);
  struct Case {
    rlim_t limit;
    bool killed;  // the move writes nothing; the 101st line is written after it
  };
  const std::vector<Case> cases = {
      {0, true},
      {hundred.size() / 4, false},
      {hundred.size() / 2, false},
      {hundred.size() - 1, false},
      {RLIM_INFINITY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("limit %d", static_cast<int>(c.limit)));
    WriteFile(log1_, "old 1\nold 2\nold 3\n");
    WriteFile(log2_, "");
    EXPECT_EQ(KilledAtByte(c.limit,
                           [&](const std::function<void()>& limitWrites) {
                             auto f = Filch::New(prefix_, {.MaxFileSize = 1});
                             std::string line;
                             if (!f.ok() || (*f)->TryReadLine(line) || line != "old 1\n") _exit(4);
                             for (int i = 1; i <= 100; ++i) {
                               if ((*f)->Write(base::Sprintf("new %d", i), nullptr)) _exit(5);
                             }
                             limitWrites();
                             if ((*f)->Write("new 101", nullptr)) _exit(6);
                           }),
              c.killed);
    auto f = Open();
    std::vector<std::string> want;
    for (int i = 1; i <= (c.killed ? 100 : 101); ++i) want.push_back(base::Sprintf("new %d\n", i));
    EXPECT_EQ(Drain(*f), want);
  }
}

}  // namespace
}  // namespace lm::logtail::filch
