// The program's own key-value state: byte values under text keys, kept in a
// JSON file that is replaced atomically ("config.db"), or only in memory.
//
// State file format: one JSON object, a member per key in ascending key order,
// one per line indented by two spaces, each value the standard Base64 text of
// its bytes; an empty store is "{}".
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "types/logger/logger.h"

namespace lm::ipn::store {

using Logf = types::logger::Logf;

// Names one value in a store.
using StateKey = std::string;

// Keys and their bytes, in ascending key order.
using Values = std::map<std::string, std::string, std::less<>>;

// The error for a key that holds no value.
inline const base::Error ErrStateNotExist{"no state with given ID"};

// A key-value store of byte values. Safe for concurrent use.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The bytes under id, or ErrStateNotExist.
  virtual base::Result<std::string> ReadState(std::string_view id) = 0;
  virtual base::Error WriteState(std::string_view id, std::string_view bytes) = 0;
  // The store's text form.
  virtual std::string String() const = 0;
};

// Makes the store for a path.
using Provider = std::function<base::Result<std::shared_ptr<StateStore>>(const Logf& logf,
                                                                         std::string_view path)>;

// The store for path: made by the provider of a registered prefix that path
// begins with, else a FileStore. The default providers ("mem:" for a MemStore)
// are registered on first use.
base::Result<std::shared_ptr<StateStore>> New(const Logf& logf, std::string_view path);

// Adds a provider for paths beginning with prefix. An empty prefix or one
// registered twice is a programming error: the process ends through the line
// logger's fatal path.
void Register(std::string_view prefix, Provider provider);

// A hook run once, right after the default providers are registered, in which
// other modules may Register more. Set it before the first New.
void SetRegisterExternalStores(std::function<void()> hook);

// A store kept in a state file. Reads come from the cache, which holds every
// value of the file; writes replace the file atomically (mode 0600) and are
// skipped when the key already holds the same bytes.
class FileStore final : public StateStore {
 public:
  FileStore(std::string path, Values cache) : path_(std::move(path)), cache_(std::move(cache)) {}

  base::Result<std::string> ReadState(std::string_view id) override;
  base::Error WriteState(std::string_view id, std::string_view bytes) override;
  // FileStore("<path>") with the path quoted.
  std::string String() const override;
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  mutable std::shared_mutex mu_;
  Values cache_;
};

// Opens the state file at path: creates its directory (MkStateDir), reads and
// decodes it. A missing or empty file (the latter with a warning through logf)
// is written as "{}" and gives an empty store.
base::Result<std::shared_ptr<FileStore>> NewFileStore(const Logf& logf, std::string_view path);

// A store that lives only in memory; text form "mem.Store".
class MemStore final : public StateStore {
 public:
  base::Result<std::string> ReadState(std::string_view id) override;
  base::Error WriteState(std::string_view id, std::string_view bytes) override;
  std::string String() const override { return "mem.Store"; }

  // The whole store in the state file format.
  base::Result<std::string> ExportToJSON() const;
  // Decodes the state file format and merges the values into the store. On a
  // decoding error the store is left unchanged.
  base::Error LoadFromJSON(std::string_view json);

 private:
  mutable std::mutex mu_;
  Values cache_;
};

// The state file format of values.
base::Result<std::string> EncodeStateFile(const Values& values);
// Decodes the state file format into values (replacing values under the same
// keys). values is left unchanged on error.
base::Error DecodeStateFile(std::string_view data, Values& values);

// Replaces the file at path with data atomically: writes a new temporary file
// beside it (the base name, ".tmp" and a random number), sets its mode to perm,
// flushes it to stable storage and renames it over path. On any failure the
// temporary file is removed and path is untouched.
base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm);

// Creates dir and its parents with mode 0700. A directory named exactly
// "larkmesh" must be a directory and is set to mode 0700.
base::Error MkStateDir(const std::string& dir);

}  // namespace lm::ipn::store
