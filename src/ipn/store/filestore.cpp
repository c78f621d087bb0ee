/*
 * Backs a FileStore with its state file. NewFileStore makes the file's directory, reads the whole
 * file and decodes it into the cache it hands to the store. Each later WriteState re-encodes the
 * whole cache and replaces the file. Reads never touch the disk and take a shared lock on the
 * cache, while a write holds the exclusive lock through encoding and file replacement, so file
 * contents follow the order of writes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ipn/store/store.h"

namespace lm::ipn::store {
namespace {

// The whole file, or the error of opening or reading it.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried instead of being reported as an error.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      close(fd);
      return base::Error::FromErrno(e, "read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  // A bare name such as "config.db" lives in the current directory, and "/config.db" lives in "/"
  // rather than in an empty directory name.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

base::Result<std::string> FileStore::ReadState(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return ErrStateNotExist;
  return it->second;
}

base::Error FileStore::WriteState(std::string_view id, std::string_view bytes) {
  std::unique_lock lock(mu_);
  // Rewriting identical bytes is skipped, so repeated writes of an unchanged value cost no disk
  // I/O.
  if (auto it = cache_.find(id); it != cache_.end() && it->second == bytes) return {};
  cache_.insert_or_assign(std::string(id), std::string(bytes));
  // The whole map is encoded, so the file always holds every key, not just the one written.
  auto encoded = EncodeStateFile(cache_);
  if (!encoded.ok()) return encoded.error();
  return WriteFile(path_, *encoded, 0600);
}

std::string FileStore::String() const {
  return base::Sprintf("FileStore(%q)", path_);
}

base::Result<std::shared_ptr<FileStore>> NewFileStore(const Logf& logf,
                                                      std::string_view path_view) {
  std::string path(path_view);
  if (base::Error err = MkStateDir(DirOf(path))) {
    return base::Errorf("creating state directory: %w", err);
  }

  auto data = ReadFile(path);
  // Only a not-exist error counts as missing. Any other read error is kept and returned further
  // down.
  bool missing = !data.ok() && base::Is(data.error(), base::ErrNotExist);
  if (data.ok() && data->empty()) {
    logf("store.NewFileStore(%q): file empty; treating it like a missing file [warning]", path);
    missing = true;
  }
  if (missing) {
    // Writing "{}" means the next open decodes an empty object instead of taking this path again.
    if (base::Error err = WriteFile(path, "{}", 0600)) return err;
    return std::make_shared<FileStore>(path, Values{});
  }
  if (!data.ok()) return data.error();

  Values cache;
  if (base::Error err = DecodeStateFile(*data, cache)) return err;
  return std::make_shared<FileStore>(path, std::move(cache));
}

}  // namespace lm::ipn::store
