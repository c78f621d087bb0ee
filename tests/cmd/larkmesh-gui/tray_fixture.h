// A status menu running over the memory bridge and the recording desktop
// services, with helpers to find items, click them and read the tray's events.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "base/context.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/tray_service.h"
#include "desktop/desktop.h"
#include "tray/tray.h"

namespace lm::cmd::larkmesh_gui::testing {

using namespace std::chrono_literals;
using Item = tray::MemoryBridge::Item;
using lang::Text;
using lang::Textf;
using net::netaddr::Prefix;

// The memory bridge, also keeping the history of status images and counting
// the changes of items.
class RecordingBridge : public tray::MemoryBridge {
 public:
  struct Frame {
    std::string image;  // the asset's name, "" for an unknown image
    base::TimePoint at;
  };

  void setIcon(std::span<const uint8_t> png, bool isTemplate) override {
    {
      std::lock_guard lock(mu_);
      frames_.push_back({NameOf(png), base::Clock::now()});
    }
    MemoryBridge::setIcon(png, isTemplate);
  }
  void apply(std::span<const tray::MenuChange> changes) override {
    calls_ += static_cast<int>(changes.size());
    MemoryBridge::apply(changes);
  }

  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::string CurrentImage() const {
    std::lock_guard lock(mu_);
    return frames_.empty() ? "" : frames_.back().image;
  }
  // Changes that add, change, show, hide or remove items, or set their images.
  int ItemCalls() const { return calls_; }

  static std::string NameOf(std::span<const uint8_t> png) {
    for (const char* name :
         {"IconOffline", "IconOffline1", "IconOffline2", "IconOnline", "IconForward",
          "IconOfflineWarn", "IconActive", "IconUnactive", "IconShareOnline", "IconShareOffline"}) {
      assets::Image image = assets::ByName(name);
      if (std::equal(png.begin(), png.end(), image.begin(), image.end())) return name;
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::atomic<int> calls_{0};
};

// Waits up to 10 s for cond; true when it became true.
inline bool Eventually(const std::function<bool()>& cond) {
  auto deadline = base::Clock::now() + 10s;
  while (!cond()) {
    if (base::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A menu entry for the expectations: title ("---" for a separator) and flags.
struct Shown {
  std::string title;
  bool disabled = false;
  bool operator==(const Shown&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << '"' << s.title << '"' << (s.disabled ? " (disabled)" : "");
}

// The visible entries of a menu level, in order.
inline std::vector<Shown> Visible(const std::vector<Item>& menu) {
  std::vector<Shown> out;
  for (const Item& it : menu) {
    if (it.hidden) continue;
    out.push_back(it.separator ? Shown{"---"} : Shown{it.title, it.disabled});
  }
  return out;
}

// Finds an item by its title anywhere in the tree (depth first).
inline const Item* FindByTitle(const std::vector<Item>& menu, std::string_view title) {
  for (const Item& it : menu) {
    if (!it.separator && it.title == title) return &it;
    if (const Item* sub = FindByTitle(it.submenu, title)) return sub;
  }
  return nullptr;
}

class TrayTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  tray::Facility facility{bridge};
  desktop::Recorder desk;
  std::atomic<bool> launched{false};
  std::atomic<int> launchedCalls{0};
  std::atomic<int64_t> clockNanos{0};  // the throttle's clock
  std::unique_ptr<trayService> tray;

  base::Context runCtx;
  base::CancelFunc stopRun = [] {};
  std::thread runner;

  ~TrayTest() override { Stop(); }

  TrayDeps Deps() {
    TrayDeps deps;
    deps.facility = &facility;
    deps.desktop = &desk;
    deps.logf = [this](std::string_view format, base::Args args) {
      std::lock_guard lock(logMu_);
      logs_.push_back(base::Sprintfv(format, args));
    };
    deps.hasLaunched = [this] {
      launchedCalls++;
      return launched.load();
    };
    deps.now = [this] { return base::TimePoint(std::chrono::nanoseconds(clockNanos.load())); };
    return deps;
  }

  // Makes the tray for prefs and runs it until ready.
  void Start(const ipn::Prefs& prefs) { Start(prefs, Deps()); }
  void Start(const ipn::Prefs& prefs, TrayDeps deps) {
    tray = newTray(prefs, std::move(deps));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    runCtx = ctx;
    stopRun = cancel;
    base::Chan<base::Unit> ready(0);
    runner = std::thread([this, ctx = ctx, ready] { tray->Run(ctx, ready); });
    auto [wait, done] = base::WithTimeout(base::Background(), 10s);
    ASSERT_TRUE(base::Is(ready.Recv(wait).error(), base::ErrChanClosed)) << "tray never ready";
    done();
    // Once the click loop waits, Run has finished setting up. A click on the
    // status item itself (handled like "Open GUI", without a log line) shows
    // when; the throttle's clock then moves on past it. (Nothing posts there
    // on this platform: the test hands it over itself.)
    ASSERT_TRUE(Deliver(facility.ClickedCh, 10s)) << "click loop never waited";
    std::optional<TrayEvent> ev = NextEvent();
    ASSERT_TRUE(ev && ev->OpenGUI);
    clockNanos += std::chrono::nanoseconds(1s).count();
  }

  // Hands one click to whoever waits on ch, waiting up to `patience` for a taker.
  static bool Deliver(const base::Chan<base::Unit>& ch, base::Duration patience) {
    auto deadline = base::Clock::now() + patience;
    while (ch.TrySend(base::Unit{})) {
      if (base::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void Stop() {
    stopRun();
    if (runner.joinable()) runner.join();
    tray.reset();
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  bool Logged(std::string_view line) {
    for (const std::string& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }

  // The id of the item with the text of key as title.
  uint32_t Id(std::string_view key) { return IdByTitle(Text(key)); }
  uint32_t IdByTitle(std::string_view title) {
    const std::vector<Item> menu = bridge->Menu();
    const Item* it = FindByTitle(menu, title);
    EXPECT_NE(it, nullptr) << "no item titled " << title;
    return it ? it->id : 0;
  }
  Item Get(uint32_t id) {
    std::optional<Item> it = bridge->Get(id);
    EXPECT_TRUE(it.has_value()) << "no item " << id;
    return it.value_or(Item{});
  }
  Item GetKey(std::string_view key) { return Get(Id(key)); }

  // Clicks the item as the user would, through the bridge and the facility,
  // again until the click is taken, so that it is delivered exactly once.
  // False when the bridge refuses it (a hidden or disabled item, or one with a
  // sub-menu), or when nothing took it within `patience`.
  bool Click(uint32_t id, base::Duration patience = 10s) {
    auto deadline = base::Clock::now() + patience;
    while (true) {
      switch (bridge->Click(id)) {
        case tray::MemoryBridge::Clicked::kTaken:
          return true;
        case tray::MemoryBridge::Clicked::kRefused:
          return false;
        case tray::MemoryBridge::Clicked::kLost:
          break;
      }
      if (base::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool ClickKey(std::string_view key) { return Click(Id(key)); }

  // The next event, waiting up to 10 s.
  std::optional<TrayEvent> NextEvent() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    base::Result<TrayEvent> ev = tray->Events().Recv(ctx);
    cancel();
    if (!ev.ok()) return std::nullopt;
    return std::move(*ev);
  }
  // Proves that nothing was sent by the clicks before: the next event is the
  // one that an "Exit" click sends.
  void ExpectNoEventBefore() {
    ASSERT_TRUE(ClickKey("Exit"));
    std::optional<TrayEvent> ev = NextEvent();
    ASSERT_TRUE(ev.has_value());
    EXPECT_TRUE(ev->ExitSet) << ev->GoString();
  }

 private:
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// ---- records ----

inline ipn::Prefs LoggedOutPrefs() {
  ipn::Prefs p = ipn::NewPrefs();
  p.LoggedOut = true;
  return p;
}

inline ipn::Prefs LoggedInPrefs(std::string login = "alice", std::string provider = "github") {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.Persist = ipn::Persist{};
  p.Persist->LoginName = std::move(login);
  p.Persist->Provider = std::move(provider);
  return p;
}

inline base::List<Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  base::List<Prefix> out = base::List<Prefix>::Empty();
  for (std::string_view t : texts) out.push_back(Prefix::MustParse(t));
  return out;
}

// The fields a test peer sets; the rest of its node stays empty.
struct PeerFields {
  std::string name;
  std::vector<std::string_view> addresses = {};
  bool online = true;
  bool exitNode = false;
  int64_t sharer = 0;
  std::string stableID = {};
};

inline controlcfg::Node Peer(const PeerFields& s) {
  controlcfg::Node n;
  n.ComputedName = s.name;
  n.StableID = s.stableID.empty() ? "n-" + s.name : s.stableID;
  n.Addresses = base::List<Prefix>::Empty();
  for (std::string_view a : s.addresses) n.Addresses.push_back(Prefix::MustParse(a));
  n.AllowedIPs = n.Addresses;
  if (s.exitNode) {
    n.AllowedIPs.push_back(Prefix::MustParse("0.0.0.0/0"));
    n.AllowedIPs.push_back(Prefix::MustParse("::/0"));
  }
  n.Online = s.online;
  n.Sharer = s.sharer;
  return n;
}

inline types::netmap::NetworkMap Map(std::string selfName,
                                     std::initializer_list<std::string_view> selfAddresses,
                                     std::vector<controlcfg::Node> peers) {
  types::netmap::NetworkMap nm;
  controlcfg::Node self;
  self.ComputedName = std::move(selfName);
  nm.SelfNode = self;
  nm.Addresses = Prefixes(selfAddresses);
  nm.Peers = base::List<controlcfg::Node>(std::move(peers));
  return nm;
}

}  // namespace lm::cmd::larkmesh_gui::testing
