// The order in which the controller's loop hands the socket state and the
// daemon's notifications to the tray, against a development daemon whose
// state (NeedsLogin) does not change by itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/larkmesh-devd/devd_test_util.h"
#include "cmd/larkmesh-gui/app.h"
#include "cmd/larkmesh-gui/lang/lang.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using larkmesh_devd::testutil::Devd;
using larkmesh_devd::testutil::TempDir;

// A memory bridge that holds the tray's menu building until released, so
// that the controller's loop starts only once the daemon has answered: the
// socket state and the first notifications then wait side by side.
class HeldBridge : public tray::MemoryBridge {
 public:
  void apply(std::span<const tray::MenuChange> changes) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    MemoryBridge::apply(changes);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The first item with this title, if present.
  std::optional<Item> Find(const std::string& title) const {
    for (const Item& it : Menu()) {
      if (it.title == title) return it;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The loop takes whichever source is ready, so each round may take the state
// before or after the socket state; in every order the tray must end up
// showing "Log in..." without the socket-connecting entry.
TEST(AppSocketState, TheFirstStateShowsAsConnectedWhateverTheLoopTakesFirst) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  Devd devd("office");
  ASSERT_TRUE(devd.server);
  const std::string loginTitle = lang::Text("Log in...");
  const std::string connectingTitle = lang::Text("Larkmesh socket connecting");

  for (int round = 1; round <= 16; round++) {
    SCOPED_TRACE(round);
    auto bridge = std::make_shared<HeldBridge>();
    tray::Facility facility(bridge);
    desktop::Recorder desk;
    TempDir fifoDir;
    std::atomic<bool> exited{false};
    AppConfig cfg;
    cfg.logf = [](std::string_view, base::Args) {};
    cfg.store = *ipn::store::New({}, "mem:socket-state");
    cfg.facility = &facility;
    cfg.desktop = &desk;
    cfg.args = {"larkmesh-gui", "-startup"};
    cfg.connect = [&]() -> base::Result<safesocket::ConnPtr> {
      return safesocket::Connect({devd.socket(), 0, false});
    };
    cfg.exit = [&](int) { exited = true; };
    cfg.fifo.dir = (fifoDir.path() / "").string();
    cfg.handle_signals = false;
    base::Chan<TrayEvent> extra = cfg.extraTrayEvents;
    auto app = std::make_unique<App>(std::move(cfg));
    std::thread runner([&] { (void)app->Start(); });

    // The daemon has told this client its state: the connection was
    // reported before that.
    ASSERT_TRUE(
        devd.log.WaitFor(base::Sprintf("-> client %d: Notify{state=NeedsLogin}", int64_t(round))));
    EXPECT_TRUE(app->SocketConnected());
    bridge->Release();

    EXPECT_TRUE(Eventually(
        [&] {
          auto login = bridge->Find(loginTitle);
          auto connecting = bridge->Find(connectingTitle);
          return login && !login->hidden && connecting && connecting->hidden;
        },
        5s))
        << "the tray shows the daemon as unreachable";

    EXPECT_FALSE(extra.Send(base::Background(), TrayEvent{.ExitSet = true}));
    EXPECT_TRUE(Eventually([&] { return exited.load(); }, 10s));
    runner.join();
    app.reset();
  }
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
