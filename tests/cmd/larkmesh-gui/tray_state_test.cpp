// The status menu's display of the socket, the backend state and the
// preferences: the state table, the status image, the connecting animation,
// SetPrefs and the login name.
#include <gtest/gtest.h>

#include <map>

#include "cmd/larkmesh-gui/tray_fixture.h"
#include "ipn/ipn.h"

namespace lm::cmd::larkmesh_gui::testing {
namespace {

using State = ipn::State;

// The items the state table names, by key ("Logged User" is the login-name item).
const std::string_view kStateItems[] = {"Connect",   "Disconnect",      "Log in...",  "This device",
                                        "Exit Node", "Network Devices", "Logged User"};

class TrayStateTest : public TrayTest {
 protected:
  std::map<std::string_view, uint32_t> ids;

  void StartConnected() {
    Start(LoggedInPrefs("Logged User", ""));  // keeps the login-name item's key as its title
    for (std::string_view key : kStateItems) ids[key] = Id(key);
    tray->SocketConnected(true);  // the first connection shows nothing yet
  }
  Item At(std::string_view key) { return Get(ids.at(key)); }

  // Every named item shown (or hidden), enabled, the Connect item retitled.
  void Baseline(bool shown) {
    for (std::string_view key : kStateItems) {
      tray::MenuItem* item = facility.Find(ids.at(key));
      if (shown) {
        item->Show();
      } else {
        item->Hide();
      }
      item->Enable();
    }
    facility.Find(ids.at("Connect"))->SetTitle("baseline");
  }

  // Frames shown from `from` on.
  size_t FramesSince(size_t from) {
    std::vector<RecordingBridge::Frame> frames = bridge->Frames();
    size_t n = 0;
    for (size_t i = from; i < frames.size(); i++) {
      n += frames[i].image == "IconOffline1" || frames[i].image == "IconOffline2";
    }
    return n;
  }
  bool FrameShown(size_t from) {
    return Eventually([&] { return FramesSince(from) > 0; });
  }
};

struct ItemWant {
  std::optional<bool> shown;
  std::optional<std::string> title = std::nullopt;
  std::optional<bool> disabled = std::nullopt;
};

struct StateRow {
  State state;
  std::map<std::string_view, ItemWant> items;
  enum { kStopped, kRunning, kUnchanged } animation;
  std::string image;  // the status image after the update
};

std::vector<StateRow> StateTable() {
  const std::string connect = Text("Connect"), connecting = Text("Connecting...");
  return {
      {State::kNoState,
       {{"Connect", {true, connect, false}},
        {"Exit Node", {std::nullopt, std::nullopt, true}},
        {"Disconnect", {false}},
        {"This device", {false}},
        {"Network Devices", {false}}},
       StateRow::kStopped,
       "IconOffline"},
      {State::kInUseOtherUser, {}, StateRow::kStopped, "IconOffline"},
      {State::kNeedsLogin,
       {{"Log in...", {true}},
        {"Connect", {false}},
        {"Disconnect", {false}},
        {"This device", {false}},
        {"Network Devices", {false}},
        {"Logged User", {false}}},
       StateRow::kRunning,
       "IconOffline"},
      {State::kNeedsMachineAuth,
       {{"Log in...", {false}},
        {"Connect", {false}},
        {"Disconnect", {false}},
        {"This device", {false}},
        {"Network Devices", {false}},
        {"Exit Node", {false}},
        {"Logged User", {true}}},
       StateRow::kStopped,
       "IconOffline"},
      {State::kStopped,
       {{"Connect", {true, connect, false}},
        {"Exit Node", {std::nullopt, std::nullopt, true}},
        {"Disconnect", {false}},
        {"This device", {false}}},
       StateRow::kStopped,
       "IconOffline"},
      {State::kStarting,
       {{"Connect", {true, connecting, true}},
        {"Disconnect", {true}},
        {"This device", {false}},
        {"Network Devices", {false}},
        {"Exit Node", {false}}},
       StateRow::kRunning,
       "IconOffline"},
      {State::kRunning,
       {{"Connect", {false}},
        {"Exit Node", {true, std::nullopt, false}},
        {"Disconnect", {true}},
        {"Log in...", {false}},
        {"This device", {true}},
        {"Logged User", {true}}},
       StateRow::kStopped,
       "IconOnline"},
      {static_cast<State>(42), {}, StateRow::kUnchanged, "IconOffline"},
  };
}

// Each row from a baseline with every named item shown and the animation
// running: named items take their state, the others stay, the animation
// stops, runs or goes on.
TEST_F(TrayStateTest, StateTableFromShownItems) {
  StartConnected();
  for (const StateRow& row : StateTable()) {
    SCOPED_TRACE(base::Sprintf("state %d", static_cast<int>(row.state)));
    tray->UpdateState(State::kNeedsLogin);
    size_t mark = bridge->Frames().size();
    ASSERT_TRUE(FrameShown(mark)) << "baseline animation";
    Baseline(true);
    const std::map<std::string_view, Item> before = [&] {
      std::map<std::string_view, Item> m;
      for (std::string_view key : kStateItems) m[key] = At(key);
      return m;
    }();

    tray->UpdateState(row.state);
    ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == row.image; }))
        << "image " << bridge->CurrentImage();
    for (std::string_view key : kStateItems) {
      SCOPED_TRACE(std::string(key));
      Item got = At(key);
      auto want = row.items.find(key);
      if (want == row.items.end()) {
        EXPECT_EQ(got, before.at(key)) << "unchanged";
        continue;
      }
      if (want->second.shown) {
        EXPECT_EQ(!got.hidden, *want->second.shown);
      } else {
        EXPECT_EQ(got.hidden, before.at(key).hidden);
      }
      if (want->second.title) {
        EXPECT_EQ(got.title, *want->second.title);
      }
      if (want->second.disabled) {
        EXPECT_EQ(got.disabled, *want->second.disabled);
      }
    }

    size_t after = bridge->Frames().size();
    if (row.animation == StateRow::kStopped) {
      std::this_thread::sleep_for(trayAnimalInterval + 300ms);
      EXPECT_EQ(FramesSince(after), 0u) << "no frame once stopped";
      EXPECT_EQ(bridge->CurrentImage(), row.image);
    } else {
      EXPECT_TRUE(FrameShown(after)) << "frames go on";
    }
  }
}

// The same rows from a baseline with every named item hidden.
TEST_F(TrayStateTest, StateTableFromHiddenItems) {
  StartConnected();
  for (const StateRow& row : StateTable()) {
    SCOPED_TRACE(base::Sprintf("state %d", static_cast<int>(row.state)));
    Baseline(false);
    tray->UpdateState(row.state);
    for (std::string_view key : kStateItems) {
      SCOPED_TRACE(std::string(key));
      auto want = row.items.find(key);
      bool shown = want != row.items.end() && want->second.shown.value_or(false);
      EXPECT_EQ(!At(key).hidden, shown);
    }
  }
}

TEST_F(TrayStateTest, AnimationAlternatesEveryHalfSecond) {
  StartConnected();
  tray->UpdateState(State::kStarting);
  ASSERT_TRUE(Eventually([&] { return FramesSince(0) >= 7; }));
  tray->UpdateState(State::kRunning);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));

  std::vector<std::string> frames;
  std::vector<base::TimePoint> at;
  for (const auto& f : bridge->Frames()) {
    if (f.image == "IconOffline1" || f.image == "IconOffline2") {
      frames.push_back(f.image);
      at.push_back(f.at);
    }
  }
  ASSERT_GE(frames.size(), 7u);
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i], i % 2 == 0 ? "IconOffline1" : "IconOffline2") << "frame " << i;
  }
  // One frame per 500 ms, counted over the whole run of frames: a tick that
  // comes late may land close to the next one, so single gaps say little. Up
  // to two frames more than the span holds leave room for a first frame up to
  // a second late; seven frames at twice the rate are one too many.
  const double gaps = static_cast<double>(at.size() - 1);
  const double span = std::chrono::duration<double>(at.back() - at.front()) / 500ms;
  EXPECT_LE(gaps, span + 2) << gaps << " frame gaps in " << span << " half seconds";

  // Stopped: no more frames. Restarted: the next frame in turn, not the first.
  size_t shown = frames.size();
  size_t mark = bridge->Frames().size();
  std::this_thread::sleep_for(trayAnimalInterval + 300ms);
  EXPECT_EQ(FramesSince(mark), 0u);

  tray->UpdateState(State::kNeedsLogin);
  ASSERT_TRUE(Eventually([&] { return FramesSince(mark) >= 1; }));
  std::string next;
  std::vector<RecordingBridge::Frame> all = bridge->Frames();
  for (size_t i = mark; i < all.size() && next.empty(); i++) {
    if (all[i].image == "IconOffline1" || all[i].image == "IconOffline2") next = all[i].image;
  }
  EXPECT_EQ(next, shown % 2 == 0 ? "IconOffline1" : "IconOffline2");
}

TEST_F(TrayStateTest, RunningImageFollowsTheExitNode) {
  StartConnected();
  tray->UpdateState(State::kRunning);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));

  ipn::Prefs prefs = LoggedInPrefs("Logged User", "");
  prefs.ExitNodeID = "n-exit";
  tray->SetPrefs(prefs);
  tray->UpdateState(State::kRunning);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconForward"; }));

  prefs.ExitNodeID = "";
  prefs.ExitNodeIP = net::netaddr::Addr::MustParse("100.64.0.9");
  tray->SetPrefs(prefs);
  tray->UpdateState(State::kStopped);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOffline"; }));
  tray->UpdateState(State::kRunning);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconForward"; }));
  EXPECT_TRUE(bridge->StatusIconTemplate());
}

TEST_F(TrayStateTest, SocketDropWhileRunning) {
  StartConnected();
  tray->UpdateState(State::kRunning);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));
  uint32_t connecting = Id("Larkmesh socket connecting");
  EXPECT_TRUE(Get(connecting).hidden);

  // The warning at once, then again from the task that follows NoState.
  size_t mark = bridge->Frames().size();
  tray->SocketConnected(false);
  ASSERT_TRUE(Eventually([&] { return bridge->Frames().size() >= mark + 2; }));
  EXPECT_EQ(bridge->CurrentImage(), "IconOfflineWarn");
  EXPECT_FALSE(Get(connecting).hidden);
  EXPECT_TRUE(Get(connecting).disabled);
  Item connect = At("Connect");
  EXPECT_FALSE(connect.hidden);
  EXPECT_FALSE(connect.disabled);
  EXPECT_EQ(connect.title, Text("Connect"));
  EXPECT_TRUE(At("Disconnect").hidden);
  EXPECT_TRUE(At("This device").hidden);

  // Back again: nothing changes until the next backend state.
  tray->SocketConnected(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bridge->CurrentImage(), "IconOfflineWarn");
  EXPECT_FALSE(Get(connecting).hidden);
  tray->UpdateState(State::kRunning);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));
  EXPECT_TRUE(Get(connecting).hidden);
}

TEST_F(TrayStateTest, StatesBeforeTheSocketConnectsKeepTheWarning) {
  Start(LoggedInPrefs());
  tray->UpdateState(State::kRunning);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bridge->CurrentImage(), "IconOfflineWarn");
  EXPECT_FALSE(GetKey("Larkmesh socket connecting").hidden);
}

// ---- preferences ----

TEST_F(TrayTest, EqualPreferencesChangeNothing) {
  ipn::Prefs prefs = LoggedInPrefs();
  Start(prefs);
  int calls = bridge->ItemCalls();
  int looks = launchedCalls;
  launched = true;
  ipn::Prefs same = prefs.Clone();
  tray->SetPrefs(same);
  EXPECT_EQ(bridge->ItemCalls(), calls);
  EXPECT_EQ(launchedCalls, looks) << "not even the start-at-login mark is looked at";
  EXPECT_FALSE(GetKey("Start on login").checked);

  same.CorpDNS = !same.CorpDNS;
  tray->SetPrefs(same);
  EXPECT_GT(bridge->ItemCalls(), calls);
  EXPECT_TRUE(GetKey("Start on login").checked);
}

TEST_F(TrayTest, LoginNameWithAndWithoutProvider) {
  Start(LoggedInPrefs("alice", "github"));
  auto title = [&] { return bridge->Menu()[7].title; };
  EXPECT_EQ(title(), "alice@github");
  tray->SetPrefs(LoggedInPrefs("bob", ""));
  EXPECT_EQ(title(), "bob");
  tray->SetPrefs(LoggedInPrefs("", "github"));
  EXPECT_EQ(title(), "bob") << "an empty login name keeps the previous title";
  ipn::Prefs out = LoggedInPrefs("carol", "x");
  out.LoggedOut = true;
  tray->SetPrefs(out);
  EXPECT_EQ(title(), "bob") << "logged out: not shown";
  EXPECT_FALSE(GetKey("Log in...").hidden);
}

TEST_F(TrayTest, PreferenceMarks) {
  ipn::Prefs prefs = LoggedInPrefs();
  Start(prefs);
  prefs.ShieldsUp = true;
  prefs.CorpDNS = false;
  prefs.RouteAll = false;
  prefs.ExitNodeAllowLANAccess = true;
  prefs.ForceDaemon = true;
  prefs.AdvertiseRoutes = Prefixes({"10.0.0.0/8", "::/0"});  // one default route is enough
  tray->SetPrefs(prefs);
  EXPECT_FALSE(GetKey("Allow incoming connections").checked);
  EXPECT_FALSE(GetKey("Use Larkmesh DNS Setting").checked);
  EXPECT_FALSE(GetKey("Use Larkmesh subnets").checked);
  EXPECT_TRUE(GetKey("Allow local network access").checked);
  EXPECT_TRUE(GetKey("Run unattended").checked);
  EXPECT_TRUE(GetKey("Run exit node").checked);

  // Preferences that stop advertising the default routes, or forcing the
  // daemon, leave those two marks until the user clicks them.
  prefs.AdvertiseRoutes = Prefixes({"10.0.0.0/8"});
  prefs.ForceDaemon = false;
  tray->SetPrefs(prefs);
  EXPECT_TRUE(GetKey("Run exit node").checked);
  EXPECT_TRUE(GetKey("Run unattended").checked);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::testing
