// The status menu with a large network that keeps changing: the threads of
// the process and the entries of the menu stay within fixed bounds.
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>

#include "cmd/larkmesh-gui/tray_fixture.h"
#include "netmap_gen.h"

namespace lm::cmd::larkmesh_gui::testing {
namespace {

using State = ipn::State;

// The threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

bool OffersExit(const controlcfg::Node& n) {
  for (const Prefix& p : n.AllowedIPs) {
    if (p.Bits() == 0) return true;
  }
  return false;
}

size_t ExitNodesIn(const types::netmap::NetworkMap& nm) {
  size_t n = 0;
  for (const controlcfg::Node& p : nm.Peers) n += OffersExit(p);
  return n;
}

TEST_F(TrayTest, LargeChurningNetworkKeepsThreadsAndEntriesBounded) {
  Start(LoggedInPrefs());
  tray->SocketConnected(true);
  tray->UpdateState(State::kRunning);
  types::netmap::NetworkMap nm = bench::SyntheticNetworkMap(5000);
  ASSERT_EQ(nm.Peers.size(), 5000u);
  const size_t fixedItems = facility.ItemCount();
  const size_t separators = bridge->Count() - fixedItems;
  const size_t selfAddresses = nm.Addresses.size() - 1;  // all but the device address
  const size_t threads = ThreadCount();
  ASSERT_GT(threads, 0u);

  tray->UpdateNetworkMap(nm);
  size_t mostExitNodes = ExitNodesIn(nm);
  ASSERT_GT(mostExitNodes, 0u);
  auto expectBounded = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_LE(ThreadCount(), threads) << "the network's size made threads";
    std::vector<Item> menu = bridge->Menu();
    const Item* devices = FindByTitle(menu, Text("Network Devices"));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->submenu.size(), nm.Peers.size()) << "a device entry per device, no more";
    size_t bound = fixedItems + nm.Peers.size() + mostExitNodes + selfAddresses;
    EXPECT_LE(facility.ItemCount(), bound);
    EXPECT_EQ(bridge->Count(), facility.ItemCount() + separators);
  };
  expectBounded("the first map");

  // Devices leave and others join, exit nodes among them, round after round.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; round++) {
    std::vector<controlcfg::Node> peers(nm.Peers.begin(), nm.Peers.end());
    std::shuffle(peers.begin(), peers.end(), rng);
    std::vector<controlcfg::Node> left(peers.end() - 600, peers.end());
    peers.resize(peers.size() - 600);
    for (size_t k = 0; k < 500; k++) {
      controlcfg::Node n = left[k];
      n.ComputedName = base::Sprintf("joined-%d-%d", round, int64_t(k));
      n.StableID = base::Sprintf("j%d-%d", round, int64_t(k));
      peers.push_back(std::move(n));
    }
    nm.Peers = base::List<controlcfg::Node>(std::move(peers));
    mostExitNodes = std::max(mostExitNodes, ExitNodesIn(nm));
    tray->UpdateNetworkMap(nm);
    expectBounded("a churn round");
  }

  // The entries still work: the last device to join copies its address.
  std::vector<Item> menu = bridge->Menu();
  const Item* devices = FindByTitle(menu, Text("Network Devices"));
  ASSERT_TRUE(devices);
  const Item& last = devices->submenu.back();
  EXPECT_EQ(last.title, "joined-5-499");
  ASSERT_TRUE(Click(last.id));
  EXPECT_TRUE(Eventually([&] { return desk.Notifications().size() == 1; }));
  EXPECT_EQ(desk.Notifications()[0].title, "joined-5-499");
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::testing
