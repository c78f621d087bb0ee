// A process with one kit window titled argv[1]; it ends when Run returns.
#include <cstdio>

#include "cmd/larkmesh-gui/lib/renderer/renderer.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
  using namespace lm::cmd::larkmesh_gui::renderer;
  if (argc < 2 || lm::desktop::InitUI()) return 2;
  auto w = Window::Create(false);
  w->SetTitle(argv[1]);
  w->SetSize(300, 200, HintNone);
  w->Navigate("about:blank");
  w->Run();
  std::puts("window closed");
  return 0;
}

// GTK, GLib and the web engine keep process-wide allocations they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libgdk_pixbuf\nleak:libatk\nleak:libharfbuzz.so\n"
         "leak:libwebkit2gtk\nleak:libjavascriptcoregtk\n";
}
