// The program's knobs at start-up: a value that is no boolean stops it with
// the knob's message before it starts anything (no configuration directory,
// no instance lock, no log upload, no tray).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "testutil/result.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;

TEST(Knobs, BadBooleanStopsTheProgramBeforeItStarts) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case& c : {Case{"LM_DEBUG_DNS_CACHE", "yes"}, Case{"LM_DEBUG_MEMORY", "2"}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    // No desktop: a program that went on past its knobs would stop there with
    // a message of its own.
    MUST(gui,
         GuiProcess::Start(LM_GUI_PATH, scratch.dir, scratch.dir + "/no-daemon.sock", {}, "gui",
                           {std::string(c.name) + "=" + c.value, "DISPLAY=", "WAYLAND_DISPLAY="}));
    std::optional<int> status = gui->proc().Wait(60s);
    ASSERT_TRUE(status.has_value()) << Tail(gui->proc().Err());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(gui->proc().Err(), std::string("invalid boolean environment variable ") + c.name +
                                     " value \"" + c.value + "\"\n");
    EXPECT_FALSE(std::filesystem::exists(scratch.dir + "/home/.config/LarkmeshGUI"));
    EXPECT_EQ(gui->logs().Requests(), 0u);
  }
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
