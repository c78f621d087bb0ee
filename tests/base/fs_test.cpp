/*
 * Tests MkdirAll inside a fresh temporary directory for each test. The fixture makes that
 * directory with mkdtemp and sets the umask to 022. It removes everything and restores the old
 * umask afterwards. One test checks that every level created gets the requested mode while
 * existing levels keep theirs. The other checks the error texts for a file in the way and for a
 * parent that cannot be written.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace lm::base {
namespace {

namespace fs = std::filesystem;

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mkdirall-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // umask returns the previous mask, which is kept so TearDown can restore it; 022 leaves a 0700
    // request untouched, so any other mode seen would come from MkdirAll itself.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(root_);
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits; a
    // failed stat yields 0, so a missing directory never matches an expected mode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path root_;
  mode_t old_mask_ = 0;
};

// Every directory made, the missing parents too, gets the mode asked for.
TEST_F(MkdirAllTest, MissingParentsGetTheMode) {
  fs::path dir = root_ / "a" / "b" / "LarkmeshGUI";
  // MkdirAll returns an Error that tests false on success.
  ASSERT_FALSE(MkdirAll(dir.string(), 0700));
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", dir}) {
    EXPECT_EQ(Mode(p), 0700u) << p;
  }
  // Existing directories are fine and keep their mode; a trailing slash too.
  fs::permissions(root_ / "a", fs::perms(0750));
  EXPECT_FALSE(MkdirAll(dir.string(), 0700));
  EXPECT_FALSE(MkdirAll((root_ / "a").string() + "/", 0700));
  // The 0750 set by hand survives both calls, so directories that already exist are not given the
  // new mode.
  EXPECT_EQ(Mode(root_ / "a"), 0750u);
}

TEST_F(MkdirAllTest, ErrorsNameTheOperationAndThePath) {
  fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::string what;
    fs::path dir;
    std::string want;
  };
  // For a file deep in the way, the text names the file that blocks the walk, not the full
  // requested path.
  const Case cases[] = {
      {"a file at the path", file, "mkdir " + file.string() + ": not a directory"},
      {"a file in place of a parent", file / "sub" / "dir",
       "mkdir " + file.string() + ": not a directory"},
  };
  for (const Case& c : cases) {
    Error err = MkdirAll(c.dir.string(), 0700);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), c.want) << c.what;
  }
  if (::geteuid() != 0) {  // root may write anywhere
    fs::path locked = root_ / "locked";
    fs::create_directory(locked);
    // 0500 removes write permission, so creating a child fails.
    fs::permissions(locked, fs::perms(0500));
    Error err = MkdirAll((locked / "dir").string(), 0700);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "mkdir " + (locked / "dir").string() + ": permission denied");
    // Write permission is given back so TearDown's remove_all can delete the directory.
    fs::permissions(locked, fs::perms(0700));
  }
}

}  // namespace
}  // namespace lm::base
