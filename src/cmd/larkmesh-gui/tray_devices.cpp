// The menu parts that follow the network map: this device's addresses, the
// other devices and the exit-node choices, and the dispatcher of their clicks.
//
// A hidden address or exit-node entry stays for reuse by the next new one; a
// device entry goes, item and all, when its device leaves (one that comes back
// gets a new item at the end of the list). So the entries number no more than
// the network's devices and the most addresses and exit nodes seen at once.
// Each entry remembers what the facility was last told (shown, image) so that
// applying an unchanged map makes no facility calls.
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/tray_service.h"

namespace lm::cmd::larkmesh_gui {

using lang::Text;
using lang::Textf;
using net::netaddr::Prefix;

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void TrimSuffix(std::string_view& s, std::string_view suffix, size_t longerThan) {
  if (s.size() > longerThan && s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

bool OffersExitNode(const controlcfg::Node& n) {
  static const Prefix kAllV4 = Prefix::MustParse("0.0.0.0/0");
  static const Prefix kAllV6 = Prefix::MustParse("::/0");
  for (const Prefix& p : n.AllowedIPs) {
    if (p == kAllV4 || p == kAllV6) return true;
  }
  return false;
}

assets::Image DeviceImage(const controlcfg::Node& n) {
  bool online = n.Online.value_or(false);
  bool shared = n.Sharer > 0;
  if (online) return shared ? assets::IconShareOnline() : assets::IconActive();
  return shared ? assets::IconShareOffline() : assets::IconUnactive();
}

}  // namespace

std::string firstIpv4String(const base::List<Prefix>& prefixes) {
  for (const Prefix& p : prefixes) {
    if (p.addr().Is4()) return p.addr().String();
  }
  return "";
}

std::string sanitizeHostname(std::string_view name) {
  TrimSuffix(name, ".local", 5);
  TrimSuffix(name, ".localdomain", 11);
  TrimSuffix(name, ".lan", 3);
  name = name.substr(0, 63);
  while (!name.empty() && !IsAlnum(name.front())) name.remove_prefix(1);
  while (!name.empty() && !IsAlnum(name.back())) name.remove_suffix(1);

  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c == ' ' || c == '.' || c == '@' || c == '_') {
      out += '-';
    } else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// ---- entries ----

trayService::deviceItem* trayService::newEntryLocked(EntryKind kind, tray::MenuItem* parent,
                                                     std::string_view title,
                                                     std::string_view tooltip) {
  tray::ItemKind itemKind =
      kind == EntryKind::kExitNode ? tray::ItemKind::kRadio : tray::ItemKind::kPlain;
  tray::MenuItem* item = parent->AddSubMenuItem(title, tooltip, itemKind, false, entryClicks_);
  auto entry = std::make_unique<deviceItem>();
  deviceItem* e = entry.get();
  e->menu = item;
  e->kind = kind;
  e->title = std::string(title);
  e->found = true;
  entries_.emplace(item->ID(), std::move(entry));
  return e;
}

void trayService::removeEntryLocked(deviceItem* e) {
  uint32_t id = e->menu->ID();
  e->menu->Remove();
  entries_.erase(id);
}

void trayService::showEntryLocked(deviceItem& e) {
  if (e.shown) return;
  e.menu->Show();
  e.shown = true;
}

void trayService::hideEntryLocked(deviceItem& e) {
  if (!e.shown) return;
  e.menu->Hide();
  e.shown = false;
}

// ---- the network map ----

void trayService::UpdateNetworkMap(const types::netmap::NetworkMap& nm) {
  std::lock_guard lock(mut);
  if (!built_.load(std::memory_order_acquire)) return;
  // The whole map reaches the menu in one hand-over, made before the lock goes.
  tray::MenuBatch batch(f_);
  updateThisDeviceLocked(nm);
  updateNetworkDevicesLocked(nm);
  updateExitNodesLocked(nm);
}

void trayService::updateThisDeviceLocked(const types::netmap::NetworkMap& nm) {
  std::string name = nm.SelfNode ? nm.SelfNode->ComputedName : std::string();

  // The entries still waiting for an address of this map are those not found.
  std::unordered_map<std::string_view, deviceItem*> byIP;
  for (deviceItem* e : myIpMenus) {
    e->found = false;
    byIP.emplace(e->ip, e);
  }

  std::string deviceIP;
  bool haveIPv4 = false;
  std::vector<std::string> added;
  for (const Prefix& p : nm.Addresses) {
    net::netaddr::Addr a = p.addr();
    if (a.Is4() && !haveIPv4) {
      haveIPv4 = true;
      deviceIP = a.String();
      continue;
    }
    std::string text = a.String();
    if (auto it = byIP.find(text); it != byIP.end()) {
      // An address that comes back is shown again.
      it->second->found = true;
      showEntryLocked(*it->second);
      byIP.erase(it);
    } else {
      added.push_back(std::move(text));
    }
  }

  size_t spare = 0;  // the next place to look for an entry to reuse, in menu order
  for (std::string& ip : added) {
    while (spare < myIpMenus.size() && myIpMenus[spare]->found) spare++;
    if (spare < myIpMenus.size()) {
      deviceItem* e = myIpMenus[spare];
      e->ip = ip;
      e->title = ip;
      e->found = true;
      e->menu->SetTitle(ip);
      showEntryLocked(*e);
      continue;
    }
    deviceItem* e = newEntryLocked(EntryKind::kThisDeviceAddress, mThisDevice, ip, "");
    e->ip = std::move(ip);
    myIpMenus.push_back(e);
  }
  for (deviceItem* e : myIpMenus) {
    if (!e->found) hideEntryLocked(*e);
  }

  if (deviceIP != myIP || name != hostname) {
    myIP = deviceIP;
    hostname = name;
    mThisDevice->SetTitle(Textf("This device: %s (%s)", name, deviceIP));
  }
}

void trayService::updateNetworkDevicesLocked(const types::netmap::NetworkMap& nm) {
  for (auto& [name, e] : peers) e->found = false;

  for (const controlcfg::Node& n : nm.Peers) {
    deviceItem* e;
    if (auto it = peers.find(n.ComputedName); it != peers.end()) {
      // Title and address stay as they were when the entry was made.
      e = it->second;
      e->found = true;
    } else {
      e = newEntryLocked(EntryKind::kDevice, mNetworkDevicesMenu, n.ComputedName, n.ComputedName);
      e->ip = firstIpv4String(n.Addresses);
      peers.emplace(n.ComputedName, e);
    }
    assets::Image image = DeviceImage(n);
    if (e->icon != image.data()) {
      e->menu->SetIcon(image);
      e->icon = image.data();
    }
  }

  // A device that left goes from the menu; it gets a new item should it come back.
  for (auto it = peers.begin(); it != peers.end();) {
    if (it->second->found) {
      ++it;
      continue;
    }
    removeEntryLocked(it->second);
    it = peers.erase(it);
  }

  if (nm.Peers.empty()) {
    mNetworkDevicesMenu->Hide();
  } else {
    mNetworkDevicesMenu->Show();
  }
}

void trayService::updateExitNodesLocked(const types::netmap::NetworkMap& nm) {
  std::unordered_map<std::string_view, deviceItem*> byID;
  for (deviceItem* e : exitNodesMenu) {
    e->found = false;
    byID.emplace(e->stableID, e);
  }

  std::vector<const controlcfg::Node*> added;
  std::vector<std::string> addedTitles;
  for (const controlcfg::Node& n : nm.Peers) {
    if (!OffersExitNode(n)) continue;
    logf_("offer exit node: %v %v", n.ComputedName, n.Addresses);
    std::string title = sanitizeHostname(n.ComputedName);
    if (auto it = byID.find(n.StableID); it != byID.end()) {
      deviceItem* e = it->second;
      e->found = true;
      if (e->title != title) {
        e->menu->SetTitle(title);
        e->title = std::move(title);
      }
      showEntryLocked(*e);
      byID.erase(it);
    } else {
      added.push_back(&n);
      addedTitles.push_back(std::move(title));
    }
  }

  size_t spare = 0;
  for (size_t i = 0; i < added.size(); i++) {
    const controlcfg::Node& n = *added[i];
    std::string& title = addedTitles[i];
    while (spare < exitNodesMenu.size() && exitNodesMenu[spare]->found) spare++;
    if (spare < exitNodesMenu.size()) {
      // The reused item keeps the tooltip it was made with.
      deviceItem* e = exitNodesMenu[spare];
      e->found = true;
      e->stableID = n.StableID;
      e->menu->SetTitle(title);
      e->title = std::move(title);
      e->ip = firstIpv4String(n.Addresses);
      showEntryLocked(*e);
      continue;
    }
    deviceItem* e = newEntryLocked(EntryKind::kExitNode, mExitNodeMenu, title, title);
    e->stableID = n.StableID;
    e->ip = firstIpv4String(n.Addresses);
    exitNodesMenu.push_back(e);
  }
  for (deviceItem* e : exitNodesMenu) {
    if (!e->found) hideEntryLocked(*e);
  }

  updateExitNodeMenuCheckLocked();
}

void trayService::updateExitNodeMenuCheckLocked() {
  std::string exitIP = prefs.ExitNodeIP.IsValid() ? prefs.ExitNodeIP.String() : std::string();
  for (deviceItem* e : exitNodesMenu) {
    if (!e->found) continue;
    bool chosen = e->stableID == prefs.ExitNodeID || (!exitIP.empty() && e->ip == exitIP);
    if (chosen != e->menu->Checked()) updateMenuCheck(e->menu, chosen);
  }
  bool none = prefs.ExitNodeID.empty();
  if (none != mNoneExitNodeMenu->Checked()) updateMenuCheck(mNoneExitNodeMenu, none);
}

void trayService::updateExitNodeID(const controlcfg::StableNodeID& id) {
  {
    std::lock_guard lock(mut);
    prefs.ExitNodeID = id;
    if (built_.load(std::memory_order_acquire)) updateExitNodeMenuCheckLocked();
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.ExitNodeID = id;
  edit.ExitNodeIDSet = true;
  sendPrefsEdit(std::move(edit));
  goUpdateTrayIcon();
}

// ---- clicks on entries ----

void trayService::dispatchEntryClicks(const base::Context& ctx) {
  while (true) {
    base::Selected s =
        base::Select(ctx, base::Case(entryClicks_, [&](uint32_t id) { onEntryClicked(id); }));
    if (s.err) return;
  }
}

void trayService::onEntryClicked(uint32_t id) {
  // The entry's current values: reuse changes them, and a device entry may
  // have gone since the click.
  EntryKind kind;
  controlcfg::StableNodeID stableID;
  std::string title, ip;
  {
    std::lock_guard lock(mut);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const deviceItem& e = *it->second;
    kind = e.kind;
    stableID = e.stableID;
    title = e.title;
    ip = e.ip;
  }
  switch (kind) {
    case EntryKind::kThisDeviceAddress:
      onThisDeviceAddressClicked(ip);
      return;
    case EntryKind::kDevice:
      onDeviceClicked(ip, title);
      return;
    case EntryKind::kExitNode:
      onExitNodeClicked(stableID, title, ip);
      return;
  }
}

void trayService::onThisDeviceAddressClicked(const std::string& ip) {
  if (desk_.SetClipboard(ip)) return;
  (void)desk_.Notify(Text("This device"), Textf("Copy the IP address (%s) to the Clipboard", ip));
}

void trayService::onDeviceClicked(const std::string& ip, const std::string& title) {
  if (base::Error err = desk_.SetClipboard(ip)) {
    // Told each time; the entry keeps listening, since a copy that failed
    // once (the desktop's clipboard busy or refused) may work the next time.
    (void)desk_.Notify(Text("Larkmesh"), err.Text());
    return;
  }
  (void)desk_.Notify(title, Textf("Copy the IP address (%s) to the Clipboard", ip));
}

void trayService::onExitNodeClicked(const controlcfg::StableNodeID& id, const std::string& title,
                                    const std::string& ip) {
  logf_("selected exit node: %v %v %v", id, title, ip);
  updateExitNodeID(id);
}

}  // namespace lm::cmd::larkmesh_gui
