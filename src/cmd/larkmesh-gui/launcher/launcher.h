// Start at login. The setting is the presence of one per-user file that the
// desktop session reads at login and that runs this program's executable with
// "-startup". On Linux it is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.larkmesh.gui.desktop (~/.config when the
// variable is unset); the macOS build writes a launch agent property list with
// LaunchdPlist instead.
//
// The home directory is $HOME when set, else the account's entry in the user
// database, so tests point HOME and XDG_CONFIG_HOME at a scratch directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lm::cmd::larkmesh_gui::launcher {

// The launch agent's label and the file names below the home and configuration
// directories.
inline constexpr std::string_view kLabel = "com.larkmesh.gui";
inline constexpr std::string_view kLaunchAgentFile = "Library/LaunchAgents/com.larkmesh.gui.plist";
inline constexpr std::string_view kAutostartFile = "autostart/com.larkmesh.gui.desktop";
// The argument that marks a start at login.
inline constexpr std::string_view kStartupArg = "-startup";

// What fills the "LaunchdPlist" template.
struct Plist {
  bool RunAtLoad = false;
  std::string Path;  // absolute path of the executable
};

// The launch agent property list for p. The path is XML-escaped; the last line
// has no line break.
std::string LaunchdPlist(const Plist& p);

// The autostart desktop entry that runs executable with "-startup". Its TryExec
// names the executable too, so that a session skips the entry once the program
// is gone (uninstalled, moved away). Fails for a path holding control characters
// other than tab, line feed and carriage return, which a desktop entry cannot
// carry.
base::Result<std::string> DesktopEntry(std::string_view executable);

// The current user's home directory, or "Unable to determine user's home
// directory: %s".
base::Result<std::string> HomeDir();
// The home directory joined with relative.
base::Result<std::string> InHomeDir(std::string_view relative);
// The user configuration directory: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config.
base::Result<std::string> UserConfigDir();

// The absolute path of the running program's executable, looked up once.
const base::Result<std::string>& ExecutablePath();

// The window program (the desktop window, "/gui"): an internal helper, not a
// command for users. Installed, it is in kInstalledWindowDir relative to the
// directory of the running program (bin/ -> ../libexec/larkmesh-gui/); in a
// build tree it is beside the running program.
inline constexpr std::string_view kWindowProgram = "larkmesh-gui-window";
extern const std::string_view kInstalledWindowDir;
base::Result<std::string> WindowProgramPath();
// The window program for the program at executable: the installed place when
// an executable file is there, else beside it. The path is lexically normal.
std::string WindowProgramFor(std::string_view executable);

// The path of the start-at-login file.
base::Result<std::string> LaunchFilePath();

// Writes (enable) or removes (!enable) the start-at-login file. Removing a file
// that does not exist is an error. The file is created with mode 0755 and then
// set to 0644.
base::Error CreateLaunchFile(bool enable);
// The same for a given executable path (or the error its look-up met, which is
// returned before anything is written).
base::Error CreateLaunchFile(bool enable, const base::Result<std::string>& executable);

// The executable an autostart entry runs, when the entry is exactly one that
// DesktopEntry writes, or one that an earlier release wrote (the same without
// TryExec); an error for anything else (an entry edited by hand).
base::Result<std::string> EntryExecutable(std::string_view entry);

// Points an existing start-at-login entry at executable when the entry is one
// this program wrote for another path (the program was moved, or another copy
// of it wrote the entry) or in an earlier release's form, so that the next
// login starts the program that ran last, and only while it is there. An
// absent entry, one edited by hand and one exactly as DesktopEntry(executable)
// are left as they are. Returns whether the entry was rewritten.
base::Result<bool> RefreshLaunchFile(const base::Result<std::string>& executable);

// Whether the start-at-login file exists; false when the home directory is unknown.
bool HasLaunched();

}  // namespace lm::cmd::larkmesh_gui::launcher
