// The menu parts that follow the network map: this device's addresses, the
// device list and the exit nodes, with their listeners.
#include <gtest/gtest.h>

#include "cmd/larkmesh-gui/tray_fixture.h"
#include "ipn/ipn.h"

namespace lm::cmd::larkmesh_gui::testing {
namespace {

using State = ipn::State;

class TrayDevicesTest : public TrayTest {
 protected:
  void StartRunning(ipn::Prefs prefs = LoggedInPrefs()) {
    Start(prefs);
    tray->SocketConnected(true);
    tray->UpdateState(State::kRunning);
  }
  Item ThisDevice() { return bridge->Menu()[9]; }
  Item Devices() { return bridge->Menu()[10]; }
  std::vector<Item> ExitNodes() {
    std::vector<Item> sub = bridge->Menu()[12].submenu;
    return std::vector<Item>(sub.begin() + 4, sub.end());  // after "None"
  }
  Item None() { return bridge->Menu()[12].submenu[3]; }
};

std::vector<std::string> Titles(const std::vector<Item>& items, bool withHidden = false) {
  std::vector<std::string> out;
  for (const Item& it : items) {
    if (withHidden || !it.hidden) out.push_back(it.hidden ? "(" + it.title + ")" : it.title);
  }
  return out;
}

using Strings = std::vector<std::string>;

// ---- this device ----

TEST_F(TrayDevicesTest, ThisDeviceAddresses) {
  StartRunning();
  tray->UpdateNetworkMap(Map("laptop", {"100.64.0.5/32", "fd00::5/128"}, {}));
  Item self = ThisDevice();
  EXPECT_EQ(self.title, "当前设备: laptop - 100.64.0.5");
  EXPECT_EQ(self.title, Textf("This device: %s (%s)", "laptop", "100.64.0.5"));
  EXPECT_FALSE(self.hidden);
  EXPECT_EQ(Titles(self.submenu), Strings{"fd00::5"});

  // A new address takes the place of one that went; a second IPv4 address is
  // listed too.
  tray->UpdateNetworkMap(Map("laptop", {"100.64.0.5/32", "fd00::6/128", "100.64.0.7/32"}, {}));
  EXPECT_EQ(Titles(ThisDevice().submenu, true), (Strings{"fd00::6", "100.64.0.7"}));

  // Gone addresses are hidden and kept for later; one that comes back is
  // shown again.
  tray->UpdateNetworkMap(Map("laptop", {"100.64.0.5/32"}, {}));
  EXPECT_EQ(Titles(ThisDevice().submenu, true), (Strings{"(fd00::6)", "(100.64.0.7)"}));
  tray->UpdateNetworkMap(Map("laptop", {"100.64.0.5/32", "100.64.0.7/32", "fd00::8/128"}, {}));
  EXPECT_EQ(Titles(ThisDevice().submenu, true), (Strings{"fd00::8", "100.64.0.7"}));

  // A new name or address retitles the item.
  tray->UpdateNetworkMap(Map("desk", {"100.64.0.9/32"}, {}));
  EXPECT_EQ(ThisDevice().title, Textf("This device: %s (%s)", "desk", "100.64.0.9"));
}

TEST_F(TrayDevicesTest, ClickingThisDeviceCopiesItsAddress) {
  StartRunning();
  // No address known yet: nothing happens.
  ASSERT_TRUE(ClickKey("This device"));
  ExpectNoEventBefore();
  EXPECT_TRUE(Logged("mThisDevice clicked"));
  EXPECT_TRUE(desk.ClipboardWrites().empty());

  tray->UpdateNetworkMap(Map("laptop", {"100.64.0.5/32"}, {}));
  ASSERT_TRUE(Click(ThisDevice().id));
  ExpectNoEventBefore();
  EXPECT_EQ(desk.Clipboard(), "100.64.0.5");
  ASSERT_EQ(desk.Notifications().size(), 1u);
  EXPECT_EQ(desk.Notifications()[0],
            (desktop::Recorder::Notification{"本机", "复制IP地址(100.64.0.5)到剪切板"}));

  // With other addresses the item holds them in a sub-menu, which it only
  // opens, as the desktop does; each of them copies itself.
  tray->UpdateNetworkMap(Map("laptop", {"100.64.0.5/32", "fd00::5/128"}, {}));
  EXPECT_FALSE(Click(ThisDevice().id)) << "an item with a sub-menu is never clicked";
  ASSERT_TRUE(Click(ThisDevice().submenu[0].id));
  EXPECT_TRUE(Eventually([&] { return desk.Notifications().size() == 2; }));
  EXPECT_EQ(desk.Clipboard(), "fd00::5");
  EXPECT_EQ(desk.Notifications()[1].text,
            Textf("Copy the IP address (%s) to the Clipboard", "fd00::5"));

  // A failing clipboard gives no notification; the address keeps listening.
  desk.FailClipboard(base::Error("no clipboard"));
  ASSERT_TRUE(Click(ThisDevice().submenu[0].id));
  EXPECT_TRUE(Eventually([&] { return desk.ClipboardWrites().size() == 3; }));
  ASSERT_TRUE(Click(ThisDevice().submenu[0].id));
  EXPECT_TRUE(Eventually([&] { return desk.ClipboardWrites().size() == 4; }));
  EXPECT_EQ(desk.Notifications().size(), 2u);
}

// ---- the device list ----

TEST_F(TrayDevicesTest, DeviceListOrderImagesAndHiding) {
  StartRunning();
  auto peers = [](std::vector<PeerFields> fields) {
    std::vector<controlcfg::Node> out;
    for (const PeerFields& f : fields) out.push_back(Peer(f));
    return out;
  };
  tray->UpdateNetworkMap(Map("me", {"100.64.0.1/32"},
                             peers({{.name = "zeta", .addresses = {"100.64.0.3/32"}},
                                    {.name = "alpha", .addresses = {"100.64.0.2/32"}},
                                    {.name = "off", .online = false},
                                    {.name = "shared", .sharer = 7},
                                    {.name = "shared-off", .online = false, .sharer = 7}})));
  Item list = Devices();
  EXPECT_FALSE(list.hidden);
  // In order of appearance, not sorted; each titled and tipped with its name.
  EXPECT_EQ(Titles(list.submenu), (Strings{"zeta", "alpha", "off", "shared", "shared-off"}));
  EXPECT_EQ(list.submenu[0].tooltip, "zeta");
  auto image = [](const Item& it) { return RecordingBridge::NameOf(it.icon); };
  EXPECT_EQ(image(list.submenu[0]), "IconActive");
  EXPECT_EQ(image(list.submenu[2]), "IconUnactive");
  EXPECT_EQ(image(list.submenu[3]), "IconShareOnline");
  EXPECT_EQ(image(list.submenu[4]), "IconShareOffline");
  EXPECT_FALSE(list.submenu[0].iconTemplate);

  // A device whose Online is absent counts as offline; images follow each map.
  controlcfg::Node unknown = Peer({.name = "zeta", .addresses = {"100.64.0.3/32"}});
  unknown.Online.reset();
  tray->UpdateNetworkMap(
      Map("me", {"100.64.0.1/32"}, {unknown, Peer({.name = "alpha", .online = false})}));
  list = Devices();
  EXPECT_EQ(Titles(list.submenu), (Strings{"zeta", "alpha"}));
  EXPECT_EQ(image(list.submenu[0]), "IconUnactive");
  EXPECT_EQ(image(list.submenu[1]), "IconUnactive");

  // Devices that left are gone from the menu; one that comes back gets a new
  // item at the end.
  uint32_t zeta = Devices().submenu[0].id;
  tray->UpdateNetworkMap(
      Map("me", {"100.64.0.1/32"}, peers({{.name = "off"}, {.name = "zeta"}, {.name = "alpha"}})));
  EXPECT_EQ(Titles(Devices().submenu, true), (Strings{"zeta", "alpha", "off"}));
  EXPECT_EQ(Devices().submenu[0].id, zeta);

  // No peers: the list itself is hidden and empty; peers again: shown, as new items.
  tray->UpdateNetworkMap(Map("me", {"100.64.0.1/32"}, {}));
  EXPECT_TRUE(Devices().hidden);
  EXPECT_TRUE(Devices().submenu.empty());
  EXPECT_FALSE(facility.Find(zeta));
  tray->UpdateNetworkMap(Map("me", {"100.64.0.1/32"}, peers({{.name = "alpha"}})));
  EXPECT_FALSE(Devices().hidden);
  EXPECT_EQ(Titles(Devices().submenu, true), Strings{"alpha"});
}

TEST_F(TrayDevicesTest, DeviceClickCopiesTheAddressItWasMadeWith) {
  StartRunning();
  tray->UpdateNetworkMap(Map("me", {"100.64.0.1/32"},
                             {Peer({.name = "nas", .addresses = {"fd00::2/128", "100.64.0.2/32"}}),
                              Peer({.name = "v6only", .addresses = {"fd00::3/128"}})}));
  tray->UpdateNetworkMap(
      Map("me", {"100.64.0.1/32"}, {Peer({.name = "nas", .addresses = {"100.64.0.22/32"}})}));
  ASSERT_TRUE(Click(Devices().submenu[0].id));
  EXPECT_TRUE(Eventually([&] { return desk.Notifications().size() == 1; }));
  EXPECT_EQ(desk.Clipboard(), "100.64.0.2");
  EXPECT_EQ(desk.Notifications()[0],
            (desktop::Recorder::Notification{"nas", "复制IP地址(100.64.0.2)到剪切板"}));

  // A failed copy is told each time, and the item keeps reacting: once the
  // clipboard works again, its next click copies.
  tray->UpdateNetworkMap(Map("me", {"100.64.0.1/32"},
                             {Peer({.name = "nas", .addresses = {"100.64.0.22/32"}}),
                              Peer({.name = "tv", .addresses = {"100.64.0.9/32"}})}));
  desk.FailClipboard(base::Error("clipboard is gone"));
  uint32_t nas = Devices().submenu[0].id;
  ASSERT_TRUE(Click(nas));
  ASSERT_TRUE(Click(nas));
  EXPECT_TRUE(Eventually([&] { return desk.Notifications().size() == 3; }));
  EXPECT_EQ(desk.Notifications()[1],
            (desktop::Recorder::Notification{"云雀", "clipboard is gone"}));
  EXPECT_EQ(desk.Notifications()[2], desk.Notifications()[1]);
  desk.FailClipboard(base::Error());
  ASSERT_TRUE(Click(nas));
  ASSERT_TRUE(Click(Devices().submenu[1].id));
  // Clicks are handled in order: once tv's copy is told, nas's was too.
  EXPECT_TRUE(Eventually([&] { return desk.Notifications().size() == 5; }));
  EXPECT_EQ(desk.Notifications()[3],
            (desktop::Recorder::Notification{"nas", "复制IP地址(100.64.0.2)到剪切板"}));
  EXPECT_EQ(desk.Notifications()[4].title, "tv");
  EXPECT_EQ(desk.ClipboardWrites(),
            (Strings{"100.64.0.2", "100.64.0.2", "100.64.0.2", "100.64.0.2", "100.64.0.9"}));
}

// ---- clicks on entries ----

// Each kind of entry, clicked through the bridge and the facility, with the
// clipboard working or failing: what lands on the clipboard, which
// notification is raised and which event the controller gets.
TEST_F(TrayDevicesTest, EntryClicksTable) {
  StartRunning();
  tray->UpdateNetworkMap(
      Map("laptop", {"100.64.0.5/32", "fd00::5/128"},
          {Peer({.name = "nas", .addresses = {"100.64.0.2/32"}}),
           Peer({.name = "gw", .addresses = {"100.64.0.3/32"}, .exitNode = true}),
           Peer({.name = "marker", .addresses = {"100.64.0.4/32"}, .exitNode = true})}));
  const uint32_t address = ThisDevice().submenu[0].id;
  const uint32_t nas = Devices().submenu[0].id;
  const uint32_t gw = ExitNodes()[0].id;
  const uint32_t marker = ExitNodes()[1].id;
  using Note = desktop::Recorder::Notification;
  const std::string copied = "复制IP地址(%s)到剪切板";

  struct Case {
    const char* name;
    uint32_t entry;
    bool clipboardFails;
    std::vector<std::string> clipboard;  // writes asked for
    std::vector<Note> notes;
    std::string exitNode;  // the ExitNodeID sent, "" for no event
  };
  const Case cases[] = {
      {"address", address, false, {"fd00::5"}, {{"本机", base::Sprintf(copied, "fd00::5")}}, ""},
      {"address, no clipboard", address, true, {"fd00::5"}, {}, ""},
      {"device", nas, false, {"100.64.0.2"}, {{"nas", base::Sprintf(copied, "100.64.0.2")}}, ""},
      {"device, no clipboard", nas, true, {"100.64.0.2"}, {{"云雀", "no clipboard"}}, ""},
      {"device after a failed copy", nas, false, {"100.64.0.2"},
       {{"nas", base::Sprintf(copied, "100.64.0.2")}}, ""},
      {"exit node", gw, false, {}, {}, "n-gw"},
      {"exit node again", gw, true, {}, {}, "n-gw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.FailClipboard(c.clipboardFails ? base::Error("no clipboard") : base::Error());
    size_t writes = desk.ClipboardWrites().size(), notes = desk.Notifications().size();
    ASSERT_TRUE(Click(c.entry));
    // Entry clicks are handled one at a time, in order: once the marker's
    // choice arrives, the click before it has been handled.
    ASSERT_TRUE(Click(marker));
    std::optional<TrayEvent> ev = NextEvent();
    ASSERT_TRUE(ev && ev->MaskedPrefs);
    if (!c.exitNode.empty()) {
      EXPECT_TRUE(ev->MaskedPrefs->ExitNodeIDSet);
      EXPECT_EQ(ev->MaskedPrefs->Prefs.ExitNodeID, c.exitNode);
      ev = NextEvent();
      ASSERT_TRUE(ev && ev->MaskedPrefs);
    }
    EXPECT_EQ(ev->MaskedPrefs->Prefs.ExitNodeID, "n-marker") << "an event nobody expected";
    std::vector<std::string> allWrites = desk.ClipboardWrites();
    std::vector<Note> allNotes = desk.Notifications();
    EXPECT_EQ(std::vector<std::string>(allWrites.begin() + writes, allWrites.end()), c.clipboard);
    EXPECT_EQ(std::vector<Note>(allNotes.begin() + notes, allNotes.end()), c.notes);
  }
  ExpectNoEventBefore();
}

// ---- exit nodes ----

TEST_F(TrayDevicesTest, ExitNodesListedOnceWithSanitisedNames) {
  StartRunning();
  controlcfg::Node v4only = Peer({.name = "Tom's iMac", .addresses = {"100.64.0.4/32"}});
  v4only.AllowedIPs.push_back(Prefix::MustParse("0.0.0.0/0"));
  tray->UpdateNetworkMap(
      Map("me", {"100.64.0.1/32"},
          {Peer({.name = "My-Laptop.local", .addresses = {"100.64.0.2/32"}, .exitNode = true}),
           Peer({.name = "plain", .addresses = {"100.64.0.3/32"}}), v4only,
           Peer({.name = "_srv_", .online = false, .exitNode = true})}));
  std::vector<Item> nodes = ExitNodes();
  EXPECT_EQ(Titles(nodes), (Strings{"my-laptop", "toms-imac", "srv"}));
  EXPECT_TRUE(nodes[0].isCheckable);
  EXPECT_EQ(nodes[0].tooltip, "my-laptop");
  EXPECT_FALSE(nodes[0].checked);
  EXPECT_TRUE(None().checked);
  EXPECT_TRUE(Logged("offer exit node: My-Laptop.local [100.64.0.2/32]"));
  EXPECT_TRUE(Logged("offer exit node: _srv_ []"));
}

TEST_F(TrayDevicesTest, ChoosingAnExitNode) {
  StartRunning();
  tray->UpdateNetworkMap(
      Map("me", {"100.64.0.1/32"},
          {Peer({.name = "gw", .addresses = {"100.64.0.2/32"}, .exitNode = true}),
           Peer({.name = "gw2", .addresses = {"100.64.0.3/32"}, .exitNode = true})}));
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));

  // "None" while checked does nothing.
  ASSERT_TRUE(Click(None().id));
  ExpectNoEventBefore();
  EXPECT_TRUE(Logged("mNoneExitNodeMenu clicked"));

  ASSERT_TRUE(Click(ExitNodes()[0].id));
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_TRUE(ev->MaskedPrefs->ExitNodeIDSet);
  EXPECT_FALSE(ev->MaskedPrefs->ExitNodeIPSet);
  EXPECT_EQ(ev->MaskedPrefs->Prefs.ExitNodeID, "n-gw");
  EXPECT_TRUE(Logged("selected exit node: n-gw gw 100.64.0.2"));
  EXPECT_TRUE(ExitNodes()[0].checked);
  EXPECT_FALSE(ExitNodes()[1].checked);
  EXPECT_FALSE(None().checked);
  // The status image follows the choice at once.
  EXPECT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconForward"; }));

  // Choosing it again sends the same choice again.
  ASSERT_TRUE(Click(ExitNodes()[0].id));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Prefs.ExitNodeID, "n-gw");

  // "None" clears it.
  ASSERT_TRUE(Click(None().id));
  ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_TRUE(ev->MaskedPrefs->ExitNodeIDSet);
  EXPECT_EQ(ev->MaskedPrefs->Prefs.ExitNodeID, "");
  EXPECT_TRUE(None().checked);
  EXPECT_FALSE(ExitNodes()[0].checked);
  EXPECT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));
}

TEST_F(TrayDevicesTest, ExitNodeMarksFollowThePreferences) {
  ipn::Prefs prefs = LoggedInPrefs();
  prefs.ExitNodeIP = net::netaddr::Addr::MustParse("100.64.0.3");
  StartRunning(prefs);
  tray->UpdateNetworkMap(Map(
      "me", {"100.64.0.1/32"},
      {Peer({.name = "gw", .addresses = {"100.64.0.2/32"}, .exitNode = true}),
       Peer({.name = "gw2", .addresses = {"fd00::3/128", "100.64.0.3/32"}, .exitNode = true})}));
  // Chosen by address; "None" is about the stable id only.
  EXPECT_FALSE(ExitNodes()[0].checked);
  EXPECT_TRUE(ExitNodes()[1].checked);
  EXPECT_TRUE(None().checked);

  prefs.ExitNodeIP = {};
  prefs.ExitNodeID = "n-gw";
  tray->SetPrefs(prefs);
  EXPECT_TRUE(ExitNodes()[0].checked);
  EXPECT_FALSE(ExitNodes()[1].checked);
  EXPECT_FALSE(None().checked);
}

TEST_F(TrayDevicesTest, ExitNodeEntriesAreReused) {
  StartRunning();
  auto gw = [](std::string name, std::string id, std::string_view ip) {
    return Peer(
        {.name = std::move(name), .addresses = {ip}, .exitNode = true, .stableID = std::move(id)});
  };
  tray->UpdateNetworkMap(
      Map("me", {}, {gw("a", "ida", "100.64.0.2/32"), gw("b", "idb", "100.64.0.3/32")}));
  std::vector<Item> first = ExitNodes();
  ASSERT_EQ(first.size(), 2u);

  // "a" goes, "c" comes: c takes a's place and address, keeping a's tooltip;
  // b is renamed in place.
  tray->UpdateNetworkMap(
      Map("me", {}, {gw("Bee.local", "idb", "100.64.0.3/32"), gw("c", "idc", "100.64.0.4/32")}));
  std::vector<Item> second = ExitNodes();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(second[0].title, "c");
  EXPECT_EQ(second[0].tooltip, "a");
  EXPECT_EQ(second[1].title, "bee");

  ASSERT_TRUE(Click(second[0].id));
  std::optional<TrayEvent> ev = NextEvent();
  ASSERT_TRUE(ev && ev->MaskedPrefs);
  EXPECT_EQ(ev->MaskedPrefs->Prefs.ExitNodeID, "idc");
  EXPECT_TRUE(Logged("selected exit node: idc c 100.64.0.4"));

  // No peers: every entry hidden and kept; "None" still in step.
  tray->UpdateNetworkMap(Map("me", {}, {}));
  EXPECT_TRUE(Titles(ExitNodes()).empty());
  EXPECT_EQ(ExitNodes().size(), 2u);
  EXPECT_FALSE(None().checked);
  tray->UpdateNetworkMap(Map("me", {},
                             {gw("d", "idd", "100.64.0.5/32"), gw("e", "ide", "100.64.0.6/32"),
                              gw("f", "idf", "100.64.0.7/32")}));
  EXPECT_EQ(Titles(ExitNodes(), true), (Strings{"d", "e", "f"}));
}

TEST_F(TrayDevicesTest, UnchangedMapMakesNoFacilityCalls) {
  StartRunning();
  types::netmap::NetworkMap nm =
      Map("me", {"100.64.0.1/32", "fd00::1/128"},
          {Peer({.name = "gw", .addresses = {"100.64.0.2/32"}, .exitNode = true}),
           Peer({.name = "nas", .addresses = {"100.64.0.3/32"}, .online = false})});
  tray->UpdateNetworkMap(nm);
  ASSERT_TRUE(Eventually([&] { return bridge->CurrentImage() == "IconOnline"; }));
  int calls = bridge->ItemCalls();
  tray->UpdateNetworkMap(nm);
  // Only the device list's own visibility is set again.
  EXPECT_LE(bridge->ItemCalls(), calls + 1);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::testing
