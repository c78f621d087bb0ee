// The atomic file write and the state directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/fs.h"
#include "ipn/store/internal.h"
#include "ipn/store/store.h"

namespace lm::ipn::store {

int (*internal::rename_fn)(const char* from, const char* to) = &::rename;

namespace {

// Creates a new file beside path, named its base name, ".tmp" and a random
// number, never reusing an existing one. Returns the descriptor and sets name.
base::Result<int> CreateTemp(const std::string& path, std::string& name) {
  // Each thread has its own generator, seeded once, so no lock is needed around it.
  thread_local std::mt19937 rng{std::random_device{}()};
  base::Error err;
  // Only name collisions (EEXIST) are retried, up to 10000 names. Any other open error returns at
  // once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = path + ".tmp" + std::to_string(rng());
    // O_EXCL makes open fail on an existing file, so another writer's temporary file is never
    // opened or truncated.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return base::Error::FromErrno(errno, "open", name);
    err = base::Error::FromErrno(errno, "createtemp", path + ".tmp*");
  }
  // Reached only after 10000 collisions, returning the last EEXIST error.
  return err;
}

base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked. The loop drops what was written and sends the rest.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write", name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp;
  auto fd = CreateTemp(path, tmp);
  if (!fd.ok()) return fd.error();

  base::Error err = WriteAll(*fd, data, tmp);
  // The file was created as 0600 minus the umask. fchmod sets perm exactly, independent of the
  // umask.
  if (!err && fchmod(*fd, perm) != 0) err = base::Error::FromErrno(errno, "chmod", tmp);
  // Flushing before the rename means that once path names the new file, its data is already on
  // stable storage, not an empty or partial file after a crash.
  if (!err && fsync(*fd) != 0) err = base::Error::FromErrno(errno, "sync", tmp);
  // The descriptor is released by close even when it reports an error.
  if (close(*fd) != 0 && !err) err = base::Error::FromErrno(errno, "close", tmp);
  // The temporary file sits in the same directory, so rename replaces path in one step: readers
  // see either the old or the new contents.
  if (!err && internal::rename_fn(tmp.c_str(), path.c_str()) != 0) {
    err = base::Error::FromErrno(errno, "rename", tmp + " " + path);
  }
  // After a successful rename, tmp no longer exists. On any earlier failure it is still there and
  // is removed here.
  if (err) unlink(tmp.c_str());
  return err;
}

std::string internal::FileMode::String() const {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
      out += 'D';
      break;
    case S_IFCHR:
      out += "Dc";
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    default:
      break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char rwx[] = "rwxrwxrwx";
  // 0400>>i walks from owner read (i=0) to other execute (i=8). For example, mode 040700 gives "d"
  // then "rwx------", so "drwx------".
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

namespace {

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

base::Error MkStateDir(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  // Only a directory whose last element is "larkmesh" is checked. "/var/lib/larkmesh/" matches
  // because BaseName strips trailing slashes.
  if (BaseName(dir) != "larkmesh") return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("expected %q to be a directory; is %v", dir,
                        internal::FileMode{st.st_mode});
  }
  // Only the permission bits are compared. An exact 0700 needs no chmod, while 0750 or 0701 is
  // reset to 0700.
  if ((st.st_mode & 0777) == 0700) return {};
  if (chmod(dir.c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod", dir);
  return {};
}

}  // namespace lm::ipn::store
