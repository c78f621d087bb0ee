/*
 * Tests how preferences are loaded from and saved to a state store. loadPrefs reads the "_prefs"
 * key and falls back to FirstRunPrefs when the key is missing, even when the not-exist error is
 * wrapped. It passes other read errors on with the call and key named, and fails on bytes that do
 * not decode after logging the key it used. savePrefsLocked writes the record and returns store
 * errors unchanged. LogRecorder and FailingStore drive these paths in memory, and one test
 * round-trips through a real file store in a temporary directory.
 */
#include "cmd/larkmesh-gui/prefs_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;

// Keeps both the raw format and the formatted line of each call, so a test can pin the exact
// format string ("using prefs for %q") as well as its output.
struct LogRecorder {
  std::vector<std::string> formats, lines;
  // The returned function captures this, so the recorder must outlive every use of the logger.
  types::logger::Logf logf() {
    return [this](std::string_view format, base::Args args) {
      formats.emplace_back(format);
      lines.push_back(base::Sprintfv(format, args));
    };
  }
};

// A store whose reads and writes fail with a given error.
class FailingStore : public ipn::store::StateStore {
 public:
  explicit FailingStore(base::Error err) : err_(std::move(err)) {}
  // Every read fails with err_, whatever the key, so loadPrefs meets the error on its first read.
  base::Result<std::string> ReadState(std::string_view) override { return err_; }
  base::Error WriteState(std::string_view, std::string_view) override { return err_; }
  std::string String() const override { return "failing"; }

 private:
  base::Error err_;
};

// The first-run record is NewPrefs with only WantRunning turned on; the later checks pin the
// defaults that come along with it.
TEST(PrefsStoreTest, FirstRunRecord) {
  ipn::Prefs want = ipn::NewPrefs();
  want.WantRunning = true;
  ipn::Prefs got = FirstRunPrefs();
  EXPECT_TRUE(got.Equals(want));
  EXPECT_TRUE(got.RouteAll);
  EXPECT_TRUE(got.AllowSingleHosts);
  EXPECT_TRUE(got.CorpDNS);
  EXPECT_TRUE(got.WantRunning);
  EXPECT_EQ(got.NetfilterMode, ipn::NetfilterMode::kOn);
  EXPECT_EQ(got.ControlURL, "");
  EXPECT_FALSE(got.Persist.has_value());
}

// A missing key only yields the first-run record: the key is still absent afterwards and nothing
// is logged.
TEST(PrefsStoreTest, MissingKeyGivesFirstRunAndWritesNothing) {
  ipn::store::MemStore store;
  LogRecorder log;
  auto p = loadPrefs(store, log.logf());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->Equals(FirstRunPrefs()));
  EXPECT_TRUE(base::Is(store.ReadState("_prefs").error(), ipn::store::ErrStateNotExist));
  EXPECT_TRUE(log.lines.empty());
}

TEST(PrefsStoreTest, ReadErrorIsReported) {
  base::Error boom("disk on fire");
  FailingStore store(boom);
  auto p = loadPrefs(store, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "loading prefs: store.ReadState(\"_prefs\"): disk on fire");
  // A wrapped not-exist still means a first run.
  FailingStore wrapped(base::Errorf("layer: %w", ipn::store::ErrStateNotExist));
  auto first = loadPrefs(wrapped, {});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->Equals(FirstRunPrefs()));
  // savePrefsLocked returns the store's error as is, not wrapped, so it compares equal to boom.
  EXPECT_EQ(savePrefsLocked(store, FirstRunPrefs()), boom);
}

TEST(PrefsStoreTest, UndecodableBytesFailWithLogLine) {
  ipn::store::MemStore store;
  // WriteState returns an Error that is false on success. The string value has the wrong JSON type
  // for a bool, so decoding fails.
  ASSERT_FALSE(store.WriteState("_prefs", "{\"WantRunning\": \"yes\"}"));
  LogRecorder log;
  auto p = loadPrefs(store, log.logf());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text().rfind("PrefsFromBytes: json: cannot unmarshal string", 0), 0u)
      << p.error().Text();
  EXPECT_TRUE(p.error().Cause());
  EXPECT_EQ(log.formats, std::vector<std::string>{"using prefs for %q"});
  EXPECT_EQ(log.lines, std::vector<std::string>{"using prefs for \"_prefs\""});
}

// An empty object decodes to NewPrefs, not to the first-run record, so WantRunning stays off: only
// a missing key gets the first-run defaults.
TEST(PrefsStoreTest, EmptyObjectIsANewRecord) {
  ipn::store::MemStore store;
  ASSERT_FALSE(store.WriteState("_prefs", "{}"));
  auto p = loadPrefs(store, {});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Equals(ipn::NewPrefs()));
  EXPECT_FALSE(p->WantRunning);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PrefsStoreTest, FileRoundTrip) {
  // mkdtemp fills in the X's in place, so tmpl then names the new directory, which is removed at
  // the end.
  char tmpl[] = "/tmp/prefs-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The "LarkmeshGUI" parent does not exist yet; NewFileStore must create the file, which then
  // holds "{}".
  fs::path path = fs::path(tmpl) / "LarkmeshGUI" / "config.db";

  auto store = ipn::store::NewFileStore({}, path.string());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_EQ(ReadAll(path), "{}");
  auto first = loadPrefs(**store, {});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->WantRunning);

  ipn::Prefs prefs = *first;
  prefs.Hostname = "laptop";
  prefs.ShieldsUp = true;
  ASSERT_FALSE(savePrefsLocked(**store, prefs));

  // The file holds the tab-indented JSON of the record under "_prefs".
  std::map<std::string, std::vector<uint8_t>> file;
  // The file is a JSON object whose values decode as byte vectors, one entry per key; after one
  // save only "_prefs" is in it.
  ASSERT_FALSE(base::Unmarshal(ReadAll(path), file));
  ASSERT_EQ(file.size(), 1u);
  std::string stored(file["_prefs"].begin(), file["_prefs"].end());
  EXPECT_EQ(stored, prefs.ToBytes());
  EXPECT_EQ(stored.rfind("{\n\t\"ControlURL\": \"\",\n\t\"RouteAll\": true,", 0), 0u) << stored;

  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Saving an equal clone must not replace the file; a replaced file would get a new inode.
  ASSERT_FALSE(savePrefsLocked(**store, prefs.Clone()));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // unchanged preferences: file untouched

  // A second store on the same path reads the file from disk, so the round trip does not rest on
  // the first store's memory.
  auto reopened = ipn::store::NewFileStore({}, path.string());
  ASSERT_TRUE(reopened.ok());
  auto loaded = loadPrefs(**reopened, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_TRUE(loaded->Equals(prefs));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
