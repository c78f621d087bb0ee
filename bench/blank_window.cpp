// The bare window kit: opens a window, loads a blank page, prints "loaded"
// once the page runs, and ends (bench_window's baseline).
#include <cstdio>

#include "cmd/larkmesh-gui/lib/renderer/renderer.h"
#include "desktop/desktop.h"

int main() {
  using namespace lm::cmd::larkmesh_gui::renderer;
  if (lm::desktop::InitUI()) return 2;
  auto w = Window::Create(false);
  (void)w->Bind("loaded", [&] {
    std::puts("loaded");
    std::fflush(stdout);
    w->Terminate();
  });
  w->SetSize(620, 640, HintNone);
  w->Navigate("data:text/html,%3Cscript%3Eloaded()%3C/script%3E");
  w->Run();
  return 0;
}
