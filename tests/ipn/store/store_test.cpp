/*
 * Tests the state store package in several parts: the base64-valued JSON state file format, the
 * memory store, and the prefix registry behind New. It also covers the file store's creation,
 * loading and write path, the WriteFile helper that writes a temporary file and renames it,
 * MkStateDir, and FileMode's text form. TempDirTest gives each file test a fresh directory.
 * Afterwards it restores internal::rename_fn, which one test replaces to force a failed rename.
 * Permission and full-disk cases run in forked children through RunInChild, so privilege drops and
 * resource limits stay out of the test process.
 */
#include "ipn/store/store.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "ipn/store/internal.h"

namespace lm::ipn::store {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAllTo(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Names directly inside dir; tests compare them to show that no temporary file was left.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct LogLine {
  std::string format, text;
};

// A Logf that keeps what it is given.
struct LogRecorder {
  std::vector<LogLine> lines;
  // Keeps both the raw format and the rendered text, so tests can check each.
  Logf logf() {
    return [this](std::string_view format, base::Args args) {
      lines.push_back({std::string(format), base::Sprintfv(format, args)});
    };
  }
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory as 0700; it is widened to 0755 so directory modes are checked
    // under a known parent.
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    // Puts the real rename back in case a test swapped it, so later tests are unaffected.
    internal::rename_fn = &::rename;
    // Write and search bits are added back first, since a test may leave a directory at 0555 that
    // remove_all could not empty.
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// ---- state file format ----

TEST(StateFileTest, EncodeExactBytes) {
  // An empty map encodes as {} with no newline.
  EXPECT_EQ(*EncodeStateFile({}), "{}");
  Values v{{"_prefs", std::string("\x00\x01"
                                  "ab",
                                  4)},
           {"a", ""},
           {"Z", "hello"},
           {"z<", "x"}};
  EXPECT_EQ(*EncodeStateFile(v),
            "{\n"
            "  \"Z\": \"aGVsbG8=\",\n"
            "  \"_prefs\": \"AAFhYg==\",\n"
            "  \"a\": \"\",\n"
            "  \"z\\u003c\": \"eA==\"\n"
            "}");
}

TEST(StateFileTest, RoundTrip) {
  // Values may hold any bytes, NUL and 0xff included.
  Values v{{"_prefs", "{\n\t\"ControlURL\": \"\"\n}"}, {"bin", std::string("\xff\x00\xfe", 3)}};
  Values got;
  ASSERT_FALSE(DecodeStateFile(*EncodeStateFile(v), got));
  EXPECT_EQ(got, v);
}

TEST(StateFileTest, DecodeAccepts) {
  struct Case {
    std::string json;
    Values want;
  };
  // Whitespace around the object and a top-level null count as empty. A null value gives an empty
  // string, a repeated key keeps its last value ("b"), and escapes in keys are decoded.
  const Case cases[] = {
      {"{}", {}},
      {" \n{ }\n", {}},
      {"null", {}},
      {R"({"k": null})", {{"k", ""}}},
      {R"({"k": "YQ==", "k": "Yg=="})", {{"k", "b"}}},
      {R"({"k\u0041": "YWJj"})", {{"kA", "abc"}}},
  };
  for (const Case& c : cases) {
    Values got;
    base::Error err = DecodeStateFile(c.json, got);
    EXPECT_FALSE(err) << c.json << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(StateFileTest, DecodeRejectsAndLeavesValuesAlone) {
  // Each input is malformed JSON, is not an object, holds a non-string value, has bad or unpadded
  // base64 ("YQ"), or has trailing text. Decoding must fail and leave the prefilled map untouched,
  // even when an earlier key was valid.
  for (std::string json :
       {"", "not json", "{", "[]", "42", "\"s\"", "true", R"({"k": 1})", R"({"k": ["YQ=="]})",
        R"({"k": "%%%"})", R"({"a": "YQ==", "k": "YQ"})", R"({} x)", R"({"k": "YQ=="}{})"}) {
    Values got{{"keep", "me"}};
    EXPECT_TRUE(DecodeStateFile(json, got)) << json;
    EXPECT_EQ(got, (Values{{"keep", "me"}})) << json;
  }
}

TEST(StateFileTest, DecodeErrorTexts) {
  struct Case {
    std::string json, error;
  };
  // Error texts are compared word for word, including the byte offset of the trailing text.
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type map[string][]uint8"},
      {R"({"k": 1})", "json: cannot unmarshal number into Go value of type []uint8"},
      {R"({"k": "%%%"})", "illegal base64 data at input byte 0"},
      {"{} x", "json: invalid character 'x' after top-level value (at byte 3)"},
  };
  for (const Case& c : cases) {
    Values got;
    EXPECT_EQ(DecodeStateFile(c.json, got).Text(), c.error);
  }
}

TEST(StateFileTest, DecodeMerges) {
  Values v{{"a", "1"}, {"b", "2"}};
  // Decoding merges: "b" is overwritten with the base64 of "3", "c" is added and "a" stays.
  ASSERT_FALSE(DecodeStateFile(R"({"b": "Mw==", "c": "NA=="})", v));
  EXPECT_EQ(v, (Values{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

// ---- memory store and registry ----

TEST(MemStoreTest, ReadWriteExportLoad) {
  MemStore s;
  EXPECT_EQ(s.String(), "mem.Store");
  EXPECT_EQ(base::Sprintf("%v", s), "mem.Store");
  // A missing ID gives an error that matches ErrStateNotExist and has this text.
  auto missing = s.ReadState("_prefs");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrStateNotExist));
  EXPECT_EQ(missing.error().Text(), "no state with given ID");
  EXPECT_EQ(*s.ExportToJSON(), "{}");

  std::string bytes = "v1";
  ASSERT_FALSE(s.WriteState("k", bytes));
  bytes = "changed";  // the store keeps its own copy
  EXPECT_EQ(*s.ReadState("k"), "v1");

  // Loading merges into the store and overwrites "k"; the export then lists both keys sorted, in
  // the file format.
  ASSERT_FALSE(s.LoadFromJSON(R"({"a": "YQ==", "k": "djI="})"));
  EXPECT_EQ(*s.ReadState("k"), "v2");
  EXPECT_EQ(*s.ExportToJSON(), "{\n  \"a\": \"YQ==\",\n  \"k\": \"djI=\"\n}");
  // A failed load leaves the earlier contents in place.
  EXPECT_TRUE(s.LoadFromJSON("[1]"));
  EXPECT_EQ(*s.ReadState("a"), "a");
}

TEST_F(TempDirTest, NewChoosesByPrefix) {
  fs::path mem_path = dir_ / "config.db";
  // With the "mem:" prefix the rest of the path is not used as a file, so writes leave the
  // directory empty.
  auto mem = New({}, "mem:" + mem_path.string());
  ASSERT_TRUE(mem.ok()) << mem.error().Text();
  EXPECT_EQ((*mem)->String(), "mem.Store");
  ASSERT_FALSE((*mem)->WriteState("_prefs", "x"));
  EXPECT_TRUE(Entries(dir_).empty());

  fs::path file_path = dir_ / "LarkmeshGUI" / "config.db";
  // A path with no registered prefix gets a file store, which creates the missing parent directory
  // and writes an empty object.
  auto file = New({}, file_path.string());
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ((*file)->String(), "FileStore(\"" + file_path.string() + "\")");
  EXPECT_EQ(ReadAll(file_path), "{}");
}

TEST(RegistryDeathTest, ProgrammingErrors) {
  // Registration mistakes end the process with exit code 1 and the given message.
  EXPECT_EXIT(Register("", nullptr), ::testing::ExitedWithCode(1), "prefix is empty");
  // New runs first, and the later Register of "mem:" must then die as already registered.
  EXPECT_EXIT(
      {
        (void)New({}, "mem:");
        Register("mem:", nullptr);
      },
      ::testing::ExitedWithCode(1), "\"mem:\" already registered");
}

TEST(RegistryDeathTest, ExternalHookRegistersMore) {
  // Threadsafe style runs each death-test statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 7 only if New succeeded and went through the hook's factory.
  EXPECT_EXIT(
      {
        bool called = false;
        SetRegisterExternalStores([&] {
          Register(
              "test:",
              [&](const Logf&, std::string_view path) -> base::Result<std::shared_ptr<StateStore>> {
                // The factory receives the whole path, prefix included.
                called = path == "test:abc";
                return std::shared_ptr<StateStore>(std::make_shared<MemStore>());
              });
        });
        auto s = New({}, "test:abc");
        std::exit(s.ok() && called ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
}

// ---- file store ----

TEST_F(TempDirTest, FirstRunCreatesEmptyObject) {
  fs::path path = dir_ / "a" / "LarkmeshGUI" / "config.db";
  LogRecorder log;
  auto s = NewFileStore(log.logf(), path.string());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Path(), path.string());
  EXPECT_EQ(ReadAll(path), "{}");
  EXPECT_TRUE(log.lines.empty());
  // The file is created 0600 and each missing directory 0700.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms(0700));
  EXPECT_TRUE(base::Is((*s)->ReadState("_prefs").error(), ErrStateNotExist));
}

TEST_F(TempDirTest, EmptyFileWarnsAndIsReplaced) {
  fs::path path = dir_ / "config.db";
  WriteAllTo(path, "");
  LogRecorder log;
  auto s = NewFileStore(log.logf(), path.string());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(log.lines.size(), 1u);
  // The format is passed through unformatted with %q, and the rendered text has the path quoted.
  EXPECT_EQ(log.lines[0].format,
            "store.NewFileStore(%q): file empty; treating it like a missing file [warning]");
  EXPECT_EQ(log.lines[0].text, "store.NewFileStore(\"" + path.string() +
                                   "\"): file empty; treating it like a missing file [warning]");
  // The empty file is rewritten as {}.
  EXPECT_EQ(ReadAll(path), "{}");
}

TEST_F(TempDirTest, InvalidContentIsAnError) {
  fs::path path = dir_ / "config.db";
  // Non-JSON, a non-object, a non-string value and bad base64 each make the open fail, and the
  // file is left as it was.
  for (std::string content : {"not json", "[]", R"({"_prefs": 3})", R"({"_prefs": "!!"})"}) {
    WriteAllTo(path, content);
    auto s = NewFileStore({}, path.string());
    EXPECT_FALSE(s.ok()) << content;
    EXPECT_EQ(ReadAll(path), content);
  }
}

TEST_F(TempDirTest, UnreadableFileIsAnError) {
  fs::path path = dir_ / "config.db";
  // A directory at the file's path cannot be read as a file; the error names the read and the
  // path.
  fs::create_directory(path);
  auto s = NewFileStore({}, path.string());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("read " + path.string()), std::string::npos) << s.error().Text();
}

TEST_F(TempDirTest, DirectoryFailureIsWrapped) {
  WriteAllTo(dir_ / "blocker", "x");
  // The parent chain runs through a regular file, so creating the directory fails; the error keeps
  // that failure as its cause.
  auto s = NewFileStore({}, (dir_ / "blocker" / "LarkmeshGUI" / "config.db").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("creating state directory: ", 0), 0u) << s.error().Text();
  EXPECT_TRUE(s.error().Cause());
}

TEST_F(TempDirTest, WritesPersistAndReopen) {
  fs::path path = dir_ / "config.db";
  auto s = NewFileStore({}, path.string());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->WriteState("_prefs", "{\n\t\"WantRunning\": true\n}"));
  ASSERT_FALSE((*s)->WriteState("other", std::string("\0\xff", 2)));
  // Values are base64 of the raw bytes, so "\0\xff" becomes "AP8=".
  EXPECT_EQ(ReadAll(path),
            "{\n  \"_prefs\": \"ewoJIldhbnRSdW5uaW5nIjogdHJ1ZQp9\",\n  \"other\": \"AP8=\"\n}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

  auto again = NewFileStore({}, path.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->ReadState("_prefs"), "{\n\t\"WantRunning\": true\n}");
  EXPECT_EQ(*(*again)->ReadState("other"), std::string("\0\xff", 2));
  // No temporary file is left beside config.db.
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"config.db"});
}

TEST_F(TempDirTest, IdenticalWriteDoesNotTouchFile) {
  fs::path path = dir_ / "config.db";
  auto s = NewFileStore({}, path.string());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->WriteState("_prefs", "A"));
  // File identity is judged by inode, because a write replaces the file through a rename and so
  // gives a new inode.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The same bytes again leave the inode unchanged, so nothing was written.
  ASSERT_FALSE((*s)->WriteState("_prefs", "A"));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_FALSE((*s)->WriteState("_prefs", "B"));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(TempDirTest, FailedRenameKeepsOldFileAndCache) {
  fs::path path = dir_ / "config.db";
  auto s = NewFileStore({}, path.string());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->WriteState("_prefs", "old"));
  std::string old_content = ReadAll(path);

  // EXDEV makes the rename fail as a move across file systems would.
  internal::rename_fn = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  base::Error err = (*s)->WriteState("_prefs", "new");
  ASSERT_TRUE(err);
  // The error names the temporary file, which is the path plus ".tmp".
  EXPECT_EQ(err.Text().rfind("rename " + path.string() + ".tmp", 0), 0u) << err.Text();
  EXPECT_EQ(ReadAll(path), old_content);
  // The temporary file was removed after the failed rename.
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"config.db"});
  // The cache holds the new value although the file does not.
  EXPECT_EQ(*(*s)->ReadState("_prefs"), "new");
}

// ---- WriteFile ----

TEST_F(TempDirTest, WriteFileReplacesWithMode) {
  fs::path path = dir_ / "f";
  WriteAllTo(path, "previous content that is longer");
  // For a plain create, umask 077 would turn 0644 into 0600 (0644 & ~077). Getting 0644 here shows
  // that WriteFile sets the mode itself.
  mode_t old = umask(077);
  base::Error err = WriteFile(path.string(), "new", 0644);
  umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  // The shorter new content replaced the old one in full, and no temporary file remains.
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"f"});
}

TEST_F(TempDirTest, WriteFileRenameOntoDirectoryFails) {
  fs::path path = dir_ / "target";
  // A non-empty directory at the target makes the final rename fail after the temporary file was
  // written.
  fs::create_directories(path / "inside");
  base::Error err = WriteFile(path.string(), "data", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rename ", 0), 0u) << err.Text();
  // The temporary file was cleaned up, and the directory and its contents are intact.
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(TempDirTest, WriteFileMissingDirectoryFails) {
  base::Error err = WriteFile((dir_ / "nope" / "f").string(), "data", 0600);
  ASSERT_TRUE(err);
  // A missing parent directory fails with an error matching base::ErrNotExist.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Text();
}

// Runs fn in a child process, without root's right to ignore file permissions
// when unprivileged is set (as "nobody" when running as root); returns fn's
// result.
int RunInChild(const std::function<int()>& fn, bool unprivileged) {
  // The child ends with _exit, so it skips exit handlers and never returns into the test
  // framework.
  pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0) {
      // Exit code 99 means privileges could not be dropped.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    }
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 98 reports a child that did not exit normally, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(TempDirTest, WriteFileReadOnlyDirectoryFails) {
  fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  WriteAllTo(ro / "f", "old");
  // The file itself is writable; only the 0555 directory stops a temporary file from being created
  // beside it.
  chmod((ro / "f").c_str(), 0666);
  chmod(ro.c_str(), 0555);
  std::string path = (ro / "f").string();
  // Runs unprivileged, since root would be allowed to write into the read-only directory.
  int rc = RunInChild(
      [&] {
        base::Error err = WriteFile(path, "new", 0600);
        // Codes 1 and 2 tell which expectation failed inside the child.
        if (!err) return 1;
        if (!base::Is(err, base::ErrPermission)) return 2;
        return 0;
      },
      true);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadAll(ro / "f"), "old");
  EXPECT_EQ(Entries(ro), std::set<std::string>{"f"});
}

TEST_F(TempDirTest, WriteFileFullDiskKeepsOldFile) {
  // A file size limit makes the write fail part-way, as a full disk would.
  fs::path path = dir_ / "config.db";
  WriteAllTo(path, "old");
  std::string big(64 * 1024, 'x');
  int rc = RunInChild(
      [&] {
        // SIGXFSZ is ignored, so going past the limit makes the write return an error instead of
        // ending the child.
        signal(SIGXFSZ, SIG_IGN);
        // 4096-byte soft and hard limits against a 64 KiB payload, so the write to the temporary
        // file stops part-way.
        rlimit lim{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        base::Error err = WriteFile(path.string(), big, 0600);
        if (!err) return 1;
        // The error must come from writing path.tmp, not from the rename.
        if (err.Text().rfind("write " + path.string() + ".tmp", 0) != 0) return 2;
        return 0;
      },
      false);
  EXPECT_EQ(rc, 0);
  // The old content survives and the partial temporary file is gone.
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"config.db"});
}

// ---- MkStateDir ----

TEST_F(TempDirTest, MkStateDir) {
  // With umask 0, the modes seen are exactly the ones MkStateDir asks for.
  mode_t old = umask(0);
  fs::path nested = dir_ / "x" / "y" / "LarkmeshGUI";
  EXPECT_FALSE(MkStateDir(nested.string()));
  // Every directory it creates, intermediate ones included, gets 0700.
  EXPECT_EQ(fs::status(dir_ / "x").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms(0700));

  // Only a directory named exactly "larkmesh" has its mode corrected.
  for (std::string name : {"larkmesh", "LarkmeshGUI", "larkmesh2"}) {
    fs::path d = dir_ / name;
    fs::create_directory(d);
    chmod(d.c_str(), 0755);
    EXPECT_FALSE(MkStateDir(d.string())) << name;
    EXPECT_EQ(fs::status(d).permissions(), fs::perms(name == "larkmesh" ? 0700 : 0755)) << name;
  }
  // A trailing slash still names the same directory and is accepted.
  EXPECT_FALSE(MkStateDir((dir_ / "larkmesh/").string()));
  umask(old);

  WriteAllTo(dir_ / "file", "x");
  // A path that is a regular file, or that lies beneath one, is an error.
  EXPECT_TRUE(MkStateDir((dir_ / "file").string()));
  EXPECT_TRUE(MkStateDir((dir_ / "file" / "larkmesh").string()));
}

TEST(FileModeTest, String) {
  // The first letter gives the file type, followed by nine permission letters; the sticky bit adds
  // a t after the type letter.
  EXPECT_EQ(base::Sprintf("%v", internal::FileMode{S_IFREG | 0644}), "-rw-r--r--");
  EXPECT_EQ(base::Sprintf("%v", internal::FileMode{S_IFDIR | 0700}), "drwx------");
  EXPECT_EQ(base::Sprintf("%v", internal::FileMode{S_IFIFO | 0600}), "prw-------");
  EXPECT_EQ(base::Sprintf("%v", internal::FileMode{S_IFLNK | 0777}), "Lrwxrwxrwx");
  EXPECT_EQ(base::Sprintf("%v", internal::FileMode{S_IFDIR | S_ISVTX | 0777}), "dtrwxrwxrwx");
}

}  // namespace
}  // namespace lm::ipn::store
