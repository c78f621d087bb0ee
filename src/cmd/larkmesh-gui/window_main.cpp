// The window program: the "/gui" sub-command of larkmesh-gui in an executable
// of its own, next to it. The menu-bar process starts it for the desktop
// window; `larkmesh-gui /gui` hands over to it. Only this program loads the
// web engine, so the menu-bar process that stays all day does not map it.
#include <string>
#include <vector>

#include "cmd/larkmesh-gui/debug_listener.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"
#include "cmd/larkmesh-gui/winapp.h"
#include "types/logger/logger.h"
#include "version/version.h"

LM_VERSION_MAIN_PACKAGE("larkmesh.com/cmd/larkmesh-gui");

// Under LeakSanitizer (development builds): GTK, GLib, the web engine and the
// libraries below them keep process-wide allocations they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libdbusmenu\nleak:libayatana\nleak:libnotify.so\nleak:libX11.so\n"
         "leak:libgdk_pixbuf\nleak:libatk\nleak:libharfbuzz.so\n"
         "leak:libwebkit2gtk\nleak:libjavascriptcoregtk\n";
}

int main(int argc, char** argv) {
  using namespace lm::cmd::larkmesh_gui;
  using lm::types::logger::Std;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2 || args[1] != "/gui") {
    Std().SetFlags(0);
    Std().Fatalf("usage: %s /gui", args.empty() ? std::string(launcher::kWindowProgram) : args[0]);
  }
  auto listener = StartDebugListener(6061, [](const std::string& err) { Std().Println(err); });
  if (auto err = startDesktopGUI(std::vector<std::string>(args.begin() + 2, args.end()))) {
    Std().SetFlags(0);
    Std().Fatal(err.Text());
  }
  return 0;
}
