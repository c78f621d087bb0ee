// Start at login on a freedesktop session: an XDG autostart entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/fmt.h"
#include "cmd/larkmesh-gui/launcher/internal.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"

namespace lm::cmd::larkmesh_gui::launcher {
namespace {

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

  std::string out;
  for (char c : quoted) {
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
      default:
        out.push_back(c);
    }
  }
  return out;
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
  out += "Exec=" + *exec + " " + std::string(kStartupArg) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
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

bool HasLaunched() {
  auto path = LaunchFilePath();
  if (!path.ok()) return false;
  struct stat st {};
  return stat(path->c_str(), &st) == 0;
}

}  // namespace lm::cmd::larkmesh_gui::launcher
