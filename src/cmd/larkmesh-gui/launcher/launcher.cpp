// The parts of start at login shared by every platform: the property list
// template, the home directory and the executable's path.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fmt.h"
#include "base/utf8.h"
#include "cmd/larkmesh-gui/launcher/internal.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"

namespace lm::cmd::larkmesh_gui::launcher {

// An empty rel returns dir unchanged, with no slash added. Otherwise exactly one slash goes
// between the two parts, and every leading slash of rel is dropped: ("/home/u/", "//.config")
// gives "/home/u/.config", and ("", "x") gives "/x".
std::string internal::JoinPath(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (rel.empty()) return out;
  if (out.empty() || out.back() != '/') out.push_back('/');
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  out.append(rel);
  return out;
}

std::string LaunchdPlist(const Plist& p) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "\t<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\"\n";
  out += "\t\t\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "\t<plist version=\"1.0\">\n";
  out += "\t<dict>\n";
  out += "\t\t<key>Label</key>\n";
  out += "\t\t<string>" + std::string(kLabel) + "</string>\n";
  out += "\t\t<key>ProgramArguments</key>\n";
  out += "\t\t<array>\n";
  // Only the path is XML-escaped; kLabel and kStartupArg are constants placed in the text as they
  // are.
  out += "\t\t<string>" + base::utf8::EscapeMarkup(p.Path) + "</string>\n";
  out += "\t\t<string>" + std::string(kStartupArg) + "</string>\n";
  out += "\t\t</array>\n";
  out += "\t\t<key>RunAtLoad</key>\n";
  out += p.RunAtLoad ? "    <true/>\n" : "    <false/>\n";
  out += "\t</dict>\n";
  out += "\t</plist>";
  return out;
}

base::Result<std::string> HomeDir() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  // sysconf returns -1 when the system sets no limit; 16384 bytes is used then. Each ERANGE from
  // getpwuid_r doubles the buffer and tries again.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  uid_t uid = geteuid();
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A failed lookup, an unknown uid and an empty home directory each become the cause inside the
  // one wrapping message.
  base::Error cause;
  if (rc != 0) {
    cause = base::Error::FromErrno(rc, "user: lookup userid", std::to_string(uid));
  } else if (found == nullptr) {
    cause = base::Error(base::Sprintf("user: unknown userid %d", uid));
  } else if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    cause = base::Error(base::Sprintf("user: no home directory for userid %d", uid));
  } else {
    return std::string(pw.pw_dir);
  }
  return base::Errorf("Unable to determine user's home directory: %s", cause);
}

base::Result<std::string> InHomeDir(std::string_view relative) {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return internal::JoinPath(*home, relative);
}

base::Result<std::string> UserConfigDir() {
  // Only an absolute XDG_CONFIG_HOME is used; an empty or relative value falls back to ~/.config.
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && dir[0] == '/') {
    return std::string(dir);
  }
  return InHomeDir(".config");
}

const base::Result<std::string>& ExecutablePath() {
  // The lambda runs once, and its result is cached, error included, so a failed lookup is returned
  // unchanged on every later call.
  static const base::Result<std::string> path = []() -> base::Result<std::string> {
    std::vector<char> buf(256);
    for (;;) {
      // readlink neither adds a terminator nor reports truncation. A result that fills the buffer
      // may have been cut short, so the buffer doubles and the call is repeated until the length
      // is smaller than the buffer.
      ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return base::Error::FromErrno(errno, "readlink", "/proc/self/exe");
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
      buf.resize(buf.size() * 2);
    }
  }();
  return path;
}

// Set by the build from the installation's directories.
const std::string_view kInstalledWindowDir = LM_INSTALLED_WINDOW_DIR;

std::string WindowProgramFor(std::string_view executable) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(executable).parent_path();
  // With the header's bin/ to ../libexec/larkmesh-gui/ layout, /usr/bin/larkmesh-gui gives
  // /usr/libexec/larkmesh-gui/larkmesh-gui-window once lexically_normal folds the "..".
  fs::path installed = (dir / kInstalledWindowDir / kWindowProgram).lexically_normal();
  // An executable file at the installed place wins, so that a window program
  // left beside an installed program by an older layout is never taken.
  std::error_code ec;
  // The error_code overload turns a failed stat into false instead of an exception. access then
  // requires the file to be executable as well.
  if (fs::is_regular_file(installed, ec) && access(installed.c_str(), X_OK) == 0) {
    return installed.string();
  }
  // This fallback is returned whether or not a file exists there.
  return (dir / kWindowProgram).lexically_normal().string();
}

base::Result<std::string> WindowProgramPath() {
  const base::Result<std::string>& exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  return WindowProgramFor(*exe);
}

base::Error CreateLaunchFile(bool enable) {
  // The cached ExecutablePath result is passed through, so a failed lookup is reported by the
  // two-argument overload before it writes anything.
  return CreateLaunchFile(enable, ExecutablePath());
}

}  // namespace lm::cmd::larkmesh_gui::launcher
