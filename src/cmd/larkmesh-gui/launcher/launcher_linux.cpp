// Start at login on a freedesktop session: an XDG autostart entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/fmt.h"
#include "cmd/larkmesh-gui/launcher/internal.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"

namespace lm::cmd::larkmesh_gui::launcher {
namespace {

// The escapes of a desktop entry's string values: backslash, line feed, tab
// and carriage return; a space at either end as "\s", which readers would
// otherwise trim.
std::string StringValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += (i == 0 || i + 1 == value.size()) ? "\\s" : " ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// One argument of an Exec key: quoted, with the characters that stay special
// inside quotes escaped, literal percent signs doubled, and then the escapes
// of a desktop entry's string values applied (which doubles every backslash).
base::Result<std::string> ExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) {
      return base::Errorf("cannot write %q into a desktop entry: control character", arg);
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return StringValue(quoted);
}

base::Error WriteWhole(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  base::Error err;
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Error::FromErrno(errno, "write", path);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0 && !err) err = base::Error::FromErrno(errno, "close", path);
  return err;
}

}  // namespace

base::Result<std::string> DesktopEntry(std::string_view executable) {
  auto exec = ExecArg(executable);
  if (!exec.ok()) return exec.error();
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=Larkmesh\n";
  out += "TryExec=" + StringValue(executable) + "\n";
  out += "Exec=" + *exec + " " + std::string(kStartupArg) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

base::Result<std::string> EntryExecutable(std::string_view entry) {
  static constexpr std::string_view kExec = "\nExec=";
  size_t at = entry.find(kExec);
  if (at == std::string_view::npos) return base::Error("no Exec line");
  std::string_view line = entry.substr(at + kExec.size());
  line = line.substr(0, line.find('\n'));
  const std::string suffix = " " + std::string(kStartupArg);
  if (!line.ends_with(suffix)) return base::Errorf("Exec line %q does not end in %q", line, suffix);
  line.remove_suffix(suffix.size());

  // Undo the string escapes, then the quoting of the one argument.
  std::string quoted;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      quoted.push_back(line[i]);
      continue;
    }
    switch (line[++i]) {
      case 'n':
        quoted.push_back('\n');
        break;
      case 't':
        quoted.push_back('\t');
        break;
      case 'r':
        quoted.push_back('\r');
        break;
      case 's':
        quoted.push_back(' ');
        break;
      default:
        quoted.push_back(line[i]);
    }
  }
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return base::Errorf("Exec argument %q is not quoted", quoted);
  }
  std::string path;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if ((c == '\\' || c == '%') && i + 2 < quoted.size()) c = quoted[++i];
    path.push_back(c);
  }
  // Only an entry exactly as DesktopEntry writes it counts, or as an earlier
  // release wrote it: the same without the TryExec line.
  auto again = DesktopEntry(path);
  if (!again.ok()) return base::Error("not an entry this program wrote");
  if (*again == entry) return path;
  const size_t tryExec = again->find("\nTryExec=");
  const size_t end = again->find('\n', tryExec + 1);
  if (again->substr(0, tryExec) + again->substr(end) != entry) {
    return base::Error("not an entry this program wrote");
  }
  return path;
}

base::Result<std::string> LaunchFilePath() {
  auto config = UserConfigDir();
  if (!config.ok()) return config.error();
  return internal::JoinPath(*config, kAutostartFile);
}

base::Error CreateLaunchFile(bool enable, const base::Result<std::string>& executable) {
  auto path = LaunchFilePath();
  if (!path.ok()) return path.error();
  if (!executable.ok()) return executable.error();

  if (!enable) {
    if (unlink(path->c_str()) != 0) return base::Error::FromErrno(errno, "remove", *path);
    return {};
  }

  auto entry = DesktopEntry(*executable);
  if (!entry.ok()) return entry.error();
  if (base::Error err = base::MkdirAll(path->substr(0, path->find_last_of('/')), 0700)) return err;
  base::Error err = WriteWhole(*path, *entry, 0755);
  (void)chmod(path->c_str(), 0644);
  return err;
}

base::Result<bool> RefreshLaunchFile(const base::Result<std::string>& executable) {
  auto path = LaunchFilePath();
  if (!path.ok()) return path.error();
  if (!executable.ok()) return executable.error();
  std::string entry;
  {
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return false;
      return base::Error::FromErrno(errno, "open", *path);
    }
    char buf[4096];
    ssize_t n;
    // An entry of ours is a few hundred bytes; a larger file is someone else's.
    while ((n = read(fd, buf, sizeof buf)) > 0 && entry.size() < 64 * 1024) entry.append(buf, n);
    int e = errno;
    close(fd);
    if (n < 0) return base::Error::FromErrno(e, "read", *path);
  }
  if (!EntryExecutable(entry).ok()) return false;
  auto fresh = DesktopEntry(*executable);
  if (!fresh.ok()) return fresh.error();
  if (*fresh == entry) return false;
  // The working entry is replaced only by a complete new one: written beside
  // it and renamed over it, so that a full disk leaves the old entry.
  const std::string tmp = *path + ".new";
  base::Error err = WriteWhole(tmp, *fresh, 0644);
  if (!err && chmod(tmp.c_str(), 0644) != 0) err = base::Error::FromErrno(errno, "chmod", tmp);
  if (!err && rename(tmp.c_str(), path->c_str()) != 0) {
    err = base::Error::FromErrno(errno, "rename", tmp);
  }
  if (err) {
    (void)unlink(tmp.c_str());
    return err;
  }
  return true;
}

bool HasLaunched() {
  auto path = LaunchFilePath();
  if (!path.ok()) return false;
  struct stat st {};
  return stat(path->c_str(), &st) == 0;
}

}  // namespace lm::cmd::larkmesh_gui::launcher
