// The tray process at rest: connected to a running daemon, its menu complete,
// no window open, it must not wake up. Nothing polls on a timer, so over ten
// seconds its threads together switch context only a handful of times.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "desktop_session/test_environment.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;

DesktopSession* session = nullptr;

[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier, .notifications = true});

constexpr std::chrono::milliseconds kPatience = 30s;
constexpr auto kIdleWindow = 10s;
constexpr uint64_t kMaxIdleSwitches = 10;

TEST(GuiIdle, ConnectedTrayDoesNotWakeUp) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto devd = DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {});
  ASSERT_TRUE(devd.ok()) << devd.error().Text();
  auto gui = GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"});
  ASSERT_TRUE(gui.ok()) << gui.error().Text();
  auto item = (*gui)->WaitForItem(kPatience);
  ASSERT_TRUE(item.ok()) << item.error().Text();

  // The home network: eight devices and the connected state.
  const std::string devices = lang::Text("Network Devices");
  bool full = Eventually(
      [&] {
        auto m = MenuLayout(*item);
        return m.ok() && ShownCount(*m, devices) == 8 && m->Find(lang::Text("Disconnect"));
      },
      kPatience);
  ASSERT_TRUE(full) << "the menu never showed the home network; log:\n"
                    << Tail((*gui)->proc().Err());
  // The host reads the new menu and icons after the last change; then nothing
  // should happen any more.
  std::this_thread::sleep_for(2s);

  const pid_t pid = (*gui)->proc().pid();
  auto before = ReadProcessFigures(pid);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  std::this_thread::sleep_for(kIdleWindow);
  auto after = ReadProcessFigures(pid);
  ASSERT_TRUE(after.ok()) << after.error().Text();

  uint64_t switches = SwitchesBetween(*before, *after);
  std::cout << "idle " << std::chrono::duration_cast<std::chrono::seconds>(kIdleWindow).count()
            << " s: " << switches << " context switches, " << after->threads << " threads, "
            << after->rssKiB / 1024 << " MiB resident" << std::endl;
  EXPECT_LT(switches, kMaxIdleSwitches) << "log:\n" << Tail((*gui)->proc().Err());
  EXPECT_EQ(after->threads, before->threads) << "threads came or went while idle";

  (*gui)->proc().Signal(SIGTERM);
  EXPECT_TRUE((*gui)->proc().Wait(kPatience).has_value());
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
