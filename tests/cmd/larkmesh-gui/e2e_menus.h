// The tray menu as the end-to-end tests expect it in each state of the
// development daemon's "home" and "office" scenarios (the entries that show,
// "---" for separators), for the tests that run the program on a desktop.
#pragma once

#include <string>
#include <vector>

#include "cmd/larkmesh-gui/lang/lang.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui::menus {

inline std::string Version() {
  return lang::Textf("Version %s", version::Short());
}

// The daemon cannot be reached.
inline std::vector<std::string> DaemonDown() {
  using lang::Text;
  return {Text("Open GUI"),     Text("Larkmesh socket connecting"),
          "---",                "---",
          "---",                "---",
          Text("Exit Node"),    Text("Preferences"),
          Text("Admin Console..."), Version(),
          "---",                Text("Exit")};
}

// The daemon needs a log-in ("office").
inline std::vector<std::string> NeedsLogin() {
  using lang::Text;
  return {Text("Open GUI"),     Text("Log in..."),
          "---",                "---",
          "---",                "---",
          Text("Exit Node"),    Text("Preferences"),
          Text("Admin Console..."), Version(),
          "---",                Text("Exit")};
}

// The "home" network running: its top level, its devices and the exit-node
// sub-menu.
inline std::vector<std::string> HomeRunning() {
  using lang::Text;
  return {Text("Open GUI"),
          Text("Disconnect"),
          "---",
          "---",
          "chen.jing@example.com@github",
          "---",
          lang::Textf("This device: %s (%s)", "jing-laptop", "100.64.12.7"),
          Text("Network Devices"),
          "---",
          Text("Exit Node"),
          Text("Preferences"),
          Text("Admin Console..."),
          Version(),
          "---",
          Text("Exit")};
}
inline std::vector<std::string> HomeDevices() {
  return {"Living-Room-Mac.local", "home-nas",    "妈妈的iPad", "jing-iphone",
          "dad-windows-pc",        "raspberrypi", "pixel-7",    "li-lei-workstation"};
}
inline std::vector<std::string> HomeExitNodes() {
  using lang::Text;
  return {Text("Run exit node"), Text("Allow local network access"), Text("Select exit nodes"),
          Text("None"), "living-room-mac"};
}

}  // namespace lm::cmd::larkmesh_gui::menus
