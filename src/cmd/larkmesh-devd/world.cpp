/*
 * Builds the simulated network a scenario describes and keeps it changing. Build turns the
 * scenario's self entry and peers into World state. Each peer's keys and stable ID come from the
 * seed and its id, so the same seed gives the same identities. SelfNode and NetMap rebuild self
 * from the current SelfView prefs and keys on every call, while peers come from stored state.
 * Traffic and Churn change peers in place: counters grow, paths switch, peers go offline and come
 * back, or move between peers_ and away_. Churn returns a line describing what happened.
 */
#include "cmd/larkmesh-devd/world.h"

#include <algorithm>
#include <set>

#include "version/version.h"

namespace lm::cmd::larkmesh_devd {

using controlcfg::Node;
using net::netaddr::Addr;
using net::netaddr::Prefix;

namespace {

// Mixes seed, id and kind into one Rand seed, then fills the key 8 bytes at a time, each draw
// stored little-endian. The kind separates the keys of one id: 1 node, 2 machine, 3 disco, 4
// stable ID.
types::key::Raw32 KeyBytes(uint64_t seed, int64_t id, uint64_t kind) {
  Rand r(seed * 0x2545f4914f6cdd1dULL ^ static_cast<uint64_t>(id) * 0x9e3779b97f4a7c15ULL ^ kind);
  types::key::Raw32 k;
  for (size_t i = 0; i < k.size(); i += 8) {
    uint64_t x = r.Next();
    for (size_t j = 0; j < 8; j++) k[i + j] = static_cast<uint8_t>(x >> (8 * j));
  }
  return k;
}

// The ID is "n", then 12 characters, then "DEVD", 17 characters in all. Each middle character is
// one key byte modulo the alphabet length; sizeof counts the terminating NUL, hence the -1.
std::string StableID(uint64_t seed, int64_t id) {
  auto k = KeyBytes(seed, id, 4);
  std::string s = "n";
  static constexpr char kChars[] = "0123456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  for (size_t i = 0; i < 12; i++) s.push_back(kChars[k[i] % (sizeof kChars - 1)]);
  return s + "DEVD";
}

// Entries that fail to parse are left out without an error.
base::List<Prefix> Addresses(const std::vector<std::string>& texts) {
  base::List<Prefix> out = base::List<Prefix>::Empty();
  for (const auto& t : texts) {
    if (auto p = ParseNodeAddress(t); p.ok()) out.push_back(*p);
  }
  return out;
}

const Prefix& AllV4() {
  static const Prefix p = Prefix::MustParse("0.0.0.0/0");
  return p;
}
const Prefix& AllV6() {
  static const Prefix p = Prefix::MustParse("::/0");
  return p;
}

// Any /0 prefix counts as an exit route, IPv4 or IPv6.
bool IsExitRoute(const Prefix& p) {
  return p.Bits() == 0;
}

}  // namespace

// A bare address becomes a prefix of its full bit length: an IPv4 address gives /32, an IPv6 one
// /128.
base::Result<Prefix> ParseNodeAddress(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return Prefix::Parse(text);
  auto a = Addr::Parse(text);
  if (!a.ok()) return a.error();
  return Prefix::From(*a, a->BitLen());
}

// Empty text gives the zero Time. Text of at least 10 characters with '-' at index 4 is parsed as
// RFC 3339. Anything else is a duration, added to now when sign is +1 and subtracted when it is
// -1. Seconds and nanoseconds are carried separately. Example: now has 0.3e9 ns, sign -1, text
// "1.5s": sec drops by 1, nsec becomes -0.2e9, and the borrow makes it 0.8e9 with sec one lower,
// which is 1.2 s before now.
base::Result<base::Time> ResolveTime(std::string_view text, base::Time now, int sign) {
  if (text.empty()) return base::Time();
  if (text.size() >= 10 && text[4] == '-') return base::Time::ParseRFC3339(text);
  auto d = ParseDuration(text);
  if (!d.ok()) return base::Errorf("%q is neither an RFC 3339 time nor a duration", text);
  int64_t ns = d->count();
  int64_t sec = now.UnixSeconds() + sign * (ns / 1000000000);
  int64_t nsec = now.Nanosecond() + sign * (ns % 1000000000);
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  } else if (nsec >= 1000000000) {
    nsec -= 1000000000;
    sec++;
  }
  return base::Time::Unix(sec, nsec);
}

// ASCII letters are lowercased and kept, as are digits. Any other ASCII byte becomes one '-', with
// no leading dash and no runs of dashes. Non-ASCII bytes are dropped, and trailing dashes are
// trimmed before the cut to 63. Example: "My Laptop_2" becomes "my-laptop-2".
std::string DNSLabel(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80 && !out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 63) out.resize(63);
  return out;
}

// ---- building ----

Peer World::MakePeer(const ScenarioNode& n, int64_t id, base::Time now) const {
  // The id feeds every derived key and the fallback label. The name is "<label>.<dnsSuffix>." with
  // a trailing dot, and the label falls back to "device-<id>" when the node's name yields none.
  Peer p;
  p.described = n;
  Node& node = p.node;
  node.ID = id;
  node.StableID = StableID(seed_, id);
  std::string label = NodeDNSLabel(n);
  if (label.empty()) label = "device-" + std::to_string(id);
  node.Name = label + "." + sc_.network.dnsSuffix + ".";
  node.User = n.user;
  node.Sharer = n.sharer;
  node.Key = types::key::NodePublic::FromRaw32(KeyBytes(seed_, id, 1));
  node.Machine = types::key::MachinePublic::FromRaw32(KeyBytes(seed_, id, 2));
  node.DiscoKey = types::key::DiscoPublic::FromRaw32(KeyBytes(seed_, id, 3));
  node.KeyExpiry = *ResolveTime(n.keyExpiry, now, +1);
  node.Addresses = Addresses(n.addresses);
  node.AllowedIPs = node.Addresses;
  // Each advertised route goes into both AllowedIPs and PrimaryRoutes.
  for (const auto& r : n.routes) {
    auto pr = Prefix::MustParse(r);
    node.AllowedIPs.push_back(pr);
    node.PrimaryRoutes.push_back(pr);
  }
  // An exit node gets both /0 prefixes in AllowedIPs but not in PrimaryRoutes.
  if (n.exitNode) {
    node.AllowedIPs.push_back(AllV4());
    node.AllowedIPs.push_back(AllV6());
  }
  for (const auto& e : n.endpoints) node.Endpoints.push_back(e);
  // The single endpoint is added only if the endpoints list lacks it, so it never appears twice.
  if (!n.endpoint.empty() &&
      std::find(node.Endpoints.begin(), node.Endpoints.end(), n.endpoint) == node.Endpoints.end()) {
    node.Endpoints.push_back(n.endpoint);
  }
  if (n.relay != 0) node.ZARO = base::Sprintf("127.3.3.40:%d", n.relay);

  controlcfg::Hostinfo hi;
  hi.IPNVersion = n.version.empty() ? std::string(version::Long()) : n.version;
  hi.OS = n.os;
  hi.OSVersion = n.osVersion;
  hi.Hostname = n.hostName.empty() ? n.name : n.hostName;
  hi.GoArch = n.arch;
  hi.ShareeNode = n.sharer != 0;
  // RoutableIPs keeps the AllowedIPs that are exit routes or primary routes. The node's own
  // addresses are therefore left out.
  for (const auto& r : node.AllowedIPs) {
    if (IsExitRoute(r) || std::find(node.PrimaryRoutes.begin(), node.PrimaryRoutes.end(), r) !=
                              node.PrimaryRoutes.end()) {
      hi.RoutableIPs.push_back(r);
    }
  }
  hi.Services = {{"tcp", 22, "sshd"}, {"peerapi4", 41112, ""}};
  node.Hostinfo = controlcfg::HostinfoView(std::move(hi));
  node.Created = *ResolveTime(n.created, now, -1);
  if (!n.tags.empty()) node.Tags = base::List<std::string>(n.tags);
  // An offline peer gets LastSeen from its description, or one hour before now when none is given.
  if (!n.online) {
    auto seen = *ResolveTime(n.lastSeen.empty() ? "1h" : n.lastSeen, now, -1);
    node.LastSeen = seen;
  }
  node.Online = n.online;
  node.KeepAlive = n.keepAlive;
  node.MachineAuthorized = true;
  node.Capabilities = {"https://larkmesh.com/cap/file-sharing"};
  node.ComputedName = n.name;
  node.ComputedNameWithHost =
      (n.hostName.empty() || n.hostName == n.name) ? n.name : n.name + " (" + n.hostName + ")";

  p.exitOption = n.exitNode;
  p.relayCode = RelayCode(n.relay);
  p.live.rxBytes = n.rxBytes;
  p.live.txBytes = n.txBytes;
  // Only online peers get a live path. A direct path also records the endpoint as the current
  // address. A peer with a path gets a handshake 40 s ago and a write 2 s ago.
  if (n.online) {
    p.live.path = n.path;
    if (n.path == "direct") p.live.curAddr = n.endpoint;
    if (!n.path.empty()) {
      p.live.lastHandshake = *ResolveTime("40s", now, -1);
      p.live.lastWrite = *ResolveTime("2s", now, -1);
    }
  }
  return p;
}

// Self always takes id 1 for its stable ID. Peers are numbered from next_id_ in scenario order, so
// their keys depend on their position. Self's creation time defaults to 720 hours ago.
World World::Build(const Scenario& s, uint64_t seed) {
  World w;
  w.sc_ = s;
  w.seed_ = seed;
  auto now = base::Time::Now();
  std::string label = NodeDNSLabel(s.self);
  if (label.empty()) label = "device-1";
  w.self_dns_ = label + "." + s.network.dnsSuffix + ".";
  w.self_stable_ = StableID(seed, 1);
  w.self_addrs_ = Addresses(s.self.addresses);
  w.self_created_ = *ResolveTime(s.self.created.empty() ? "720h" : s.self.created, now, -1);
  w.self_key_expiry_ = *ResolveTime(s.self.keyExpiry, now, +1);
  w.peers_.reserve(s.peers.size());
  for (const auto& n : s.peers) w.peers_.push_back(w.MakePeer(n, w.next_id_++, now));
  return w;
}

std::string World::RelayCode(int64_t id) const {
  for (const auto& r : sc_.relays) {
    if (r.id == id) return r.code;
  }
  return "";
}

// Keeps only the advertised routes the scenario approves. /0 routes depend on approve.exitNode and
// all others on approve.routes.
std::vector<Prefix> World::ApprovedRoutes(const ipn::Prefs& prefs) const {
  std::vector<Prefix> out;
  for (const auto& r : prefs.AdvertiseRoutes) {
    if (IsExitRoute(r) ? sc_.approve.exitNode : sc_.approve.routes) out.push_back(r);
  }
  return out;
}

// Only users referenced as self's user, a peer's user or a peer's sharer are included. A
// referenced id with no scenario user adds nothing.
base::Map<controlcfg::UserID, controlcfg::UserProfile> World::Profiles() const {
  std::set<int64_t> wanted{sc_.self.user};
  for (const auto& p : peers_) {
    wanted.insert(p.node.User);
    if (p.node.Sharer) wanted.insert(p.node.Sharer);
  }
  base::Map<controlcfg::UserID, controlcfg::UserProfile> out;
  out.MarkMade();
  for (const auto& u : sc_.users) {
    if (!wanted.count(u.id)) continue;
    controlcfg::UserProfile up;
    up.ID = u.id;
    up.LoginName = u.loginName;
    up.DisplayName = u.displayName;
    up.ProfilePicURL = u.profilePicURL;
    out.emplace(u.id, std::move(up));
  }
  return out;
}

// Self is rebuilt from the current prefs on every call. Node and machine keys come from the
// SelfView. The disco key comes from KeyBytes with id 1 and kind 3, so it stays the same across
// calls. Approved exit routes enter AllowedIPs but not PrimaryRoutes.
Node World::SelfNode(const SelfView& self) const {
  const ScenarioNode& n = sc_.self;
  const ipn::Prefs& prefs = *self.prefs;
  Node node;
  node.ID = 1;
  node.StableID = self_stable_;
  node.Name = self_dns_;
  node.User = n.user;
  node.Key = self.nodeKey;
  node.KeyExpiry = self_key_expiry_;
  node.Machine = self.machineKey;
  node.DiscoKey = types::key::DiscoPublic::FromRaw32(KeyBytes(seed_, 1, 3));
  node.Addresses = base::List<Prefix>(self_addrs_);
  node.AllowedIPs = node.Addresses;
  for (const auto& r : ApprovedRoutes(prefs)) {
    node.AllowedIPs.push_back(r);
    if (!IsExitRoute(r)) node.PrimaryRoutes.push_back(r);
  }
  for (const auto& e : n.endpoints) node.Endpoints.push_back(e);
  if (n.relay != 0) node.ZARO = base::Sprintf("127.3.3.40:%d", n.relay);

  controlcfg::Hostinfo hi;
  hi.IPNVersion = std::string(version::Long());
  hi.BackendLogID = self.backendLogID;
  hi.OS = n.os;
  hi.OSVersion = n.osVersion;
  hi.Desktop = types::opt::Bool::From(true);
  // The hostname comes from prefs first, then the scenario's hostName, then its name.
  hi.Hostname = !prefs.Hostname.empty() ? prefs.Hostname : n.hostName.empty() ? n.name : n.hostName;
  hi.ShieldsUp = prefs.ShieldsUp;
  hi.GoArch = n.arch;
  hi.RoutableIPs = prefs.AdvertiseRoutes;
  hi.RequestTags = prefs.AdvertiseTags;
  controlcfg::NetInfo ni;
  ni.MappingVariesByDestIP = types::opt::Bool::From(n.netInfo.symmetricNAT);
  ni.HairPinning = types::opt::Bool::From(n.netInfo.hairPinning);
  ni.WorkingIPv6 = types::opt::Bool::From(n.netInfo.ipv6);
  ni.OSHasIPv6 = types::opt::Bool::From(true);
  ni.WorkingUDP = types::opt::Bool::From(n.netInfo.udp);
  ni.WorkingICMPv4 = types::opt::Bool::From(true);
  ni.UPnP = types::opt::Bool::From(n.netInfo.upnp);
  ni.PMP = types::opt::Bool::From(n.netInfo.pmp);
  ni.PCP = types::opt::Bool::From(n.netInfo.pcp);
  ni.PreferredZARO = n.netInfo.preferredRelay;
  ni.LinkType = "wired";
  // Only relays with a positive latency appear. Milliseconds become seconds under the key
  // "<id>-v4", so 25 ms for relay 3 gives "3-v4" with 0.025.
  for (const auto& r : sc_.relays) {
    if (r.latencyMs > 0) {
      ni.ZAROLatency.MarkMade();
      ni.ZAROLatency[base::Sprintf("%d-v4", r.id)] = r.latencyMs / 1000.0;
    }
  }
  hi.NetInfo = ni;
  node.Hostinfo = controlcfg::HostinfoView(std::move(hi));
  node.Created = self_created_;
  node.Online = self.running;
  node.MachineAuthorized = self.machineAuthorized;
  node.Capabilities = {"https://larkmesh.com/cap/file-sharing"};
  node.ComputedName = !prefs.Hostname.empty() ? prefs.Hostname : n.name;
  std::string host = node.Hostinfo->Hostname;
  // The name is shown with the host in parentheses only when the two differ.
  node.ComputedNameWithHost =
      host == node.ComputedName ? node.ComputedName : node.ComputedName + " (" + host + ")";
  return node;
}

types::netmap::NetworkMap World::NetMap(const SelfView& self) const {
  types::netmap::NetworkMap nm;
  nm.SelfNode = SelfNode(self);
  nm.NodeKey = self.nodeKey;
  // nm.PrivateKey stays empty: the map leaves the daemon, the key must not.
  nm.Expiry = self_key_expiry_;
  nm.Name = self_dns_;
  nm.Addresses = base::List<Prefix>(self_addrs_);
  nm.MachineStatus = self.machineAuthorized ? controlcfg::MachineStatus::kAuthorized
                                            : controlcfg::MachineStatus::kUnauthorized;
  nm.MachineKey = self.machineKey;
  nm.Peers = base::List<Node>::Empty();
  nm.Peers.reserve(peers_.size());
  for (const auto& p : peers_) nm.Peers.push_back(p.node);

  const auto& net = sc_.network;
  // Nameservers that do not parse are skipped. Each one that parses is added both as a nameserver
  // and as a resolver.
  for (const auto& ns : net.nameservers) {
    if (auto a = Addr::Parse(ns); a.ok()) {
      nm.DNS.Nameservers.push_back(*a);
      nm.DNS.Resolvers.push_back({ns, {}});
    }
  }
  // With magicDNS on, the suffix becomes a domain, DNS is proxied, and self's name without its
  // trailing dot becomes the cert domain.
  if (net.magicDNS) {
    nm.DNS.Domains.push_back(net.dnsSuffix);
    nm.DNS.Proxied = true;
    nm.DNS.CertDomains.push_back(self_dns_.substr(0, self_dns_.size() - 1));
  }
  for (const auto& d : net.searchDomains) nm.DNS.Domains.push_back(d);
  nm.Hostinfo = nm.SelfNode->Hostinfo.AsStruct();

  // The filter is one rule: TCP, UDP, ICMP and ICMPv6 from any address to any port on any address.
  controlcfg::Match allow;
  allow.IPProto = {6, 17, 1, 58};
  allow.Srcs = {AllV4(), AllV6()};
  allow.Dsts = {{AllV4(), {0, 65535}}, {AllV6(), {0, 65535}}};
  nm.PacketFilter = {allow};
  nm.CollectServices = true;
  // The relay map exists only when the scenario has relays. Each relay becomes one region with a
  // single node.
  if (!sc_.relays.empty()) {
    controlcfg::ZAROMap zm;
    zm.Regions.MarkMade();
    for (const auto& r : sc_.relays) {
      controlcfg::ZARORegion region;
      region.RegionID = r.id;
      region.RegionCode = r.code;
      region.RegionName = r.name;
      controlcfg::ZARONode zn;
      zn.Name = base::Sprintf("%da", r.id);
      zn.RegionID = r.id;
      zn.HostName = base::Sprintf("relay%d.%s.larkmesh.net", r.id, r.code);
      region.Nodes = {zn};
      zm.Regions.emplace(r.id, std::move(region));
    }
    nm.ZAROMap = std::move(zm);
  }
  for (const auto& h : sc_.health) nm.ControlHealth.push_back(h);
  nm.User = sc_.self.user;
  // The domain falls back to the network name.
  nm.Domain = net.domain.empty() ? net.name : net.domain;
  nm.UserProfiles = Profiles();
  return nm;
}

// ---- churn ----

const Peer* World::FindByStableID(std::string_view id) const {
  // This is a linear scan over the current peers only; peers in away_ are not found. Returns
  // nullptr when nothing matches.
  for (const auto& p : peers_) {
    if (p.node.StableID == id) return &p;
  }
  return nullptr;
}

const Peer* World::FindByAddr(const Addr& a) const {
  // Returns the first current peer that has the address among its own addresses, or nullptr.
  for (const auto& p : peers_) {
    for (const auto& pr : p.node.Addresses) {
      if (pr.addr() == a) return &p;
    }
  }
  return nullptr;
}

// Only the online peer whose stable ID equals exit is touched. If it has no path, it gets "relay"
// when it has no described endpoint and "direct" otherwise. Its counters grow, and its write and
// handshake times are set to now.
void World::Traffic(const controlcfg::StableNodeID& exit, Rand& r) {
  auto now = base::Time::Now();
  for (auto& p : peers_) {
    if (p.node.StableID != exit || !p.node.Online.value_or(false)) continue;
    if (p.live.path.empty()) p.live.path = p.described.endpoint.empty() ? "relay" : "direct";
    if (p.live.path == "direct") p.live.curAddr = p.described.endpoint;
    p.live.rxBytes = AddCounter(p.live.rxBytes, static_cast<int64_t>(20000 + r.Intn(500000)));
    p.live.txBytes = AddCounter(p.live.txBytes, static_cast<int64_t>(5000 + r.Intn(100000)));
    p.live.lastWrite = now;
    p.live.lastHandshake = now;
  }
}

// Counters of every peer with a path grow first. Then one roll picks a single event by threshold.
// Below 0.06, with more than one peer, a peer leaves. Below 0.12, with someone away, one returns.
// Otherwise a random peer switches path if the roll is below 0.25 and it is online, goes offline
// if online, or comes online. Example: a roll of 0.08 with nobody away falls through, and an
// online peer switches path.
std::string World::Churn(Rand& r) {
  auto now = base::Time::Now();
  for (auto& p : peers_) {
    if (p.live.path.empty()) continue;
    p.live.rxBytes = AddCounter(p.live.rxBytes, static_cast<int64_t>(r.Intn(200000)));
    p.live.txBytes = AddCounter(p.live.txBytes, static_cast<int64_t>(r.Intn(60000)));
    p.live.lastWrite = now;
  }
  double roll = r.Float();
  // Requiring more than one peer keeps at least one in peers_.
  if (roll < 0.06 && peers_.size() > 1) {
    size_t i = r.Intn(peers_.size());
    std::string name = peers_[i].node.ComputedName;
    away_.push_back(std::move(peers_[i]));
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
    return base::Sprintf("%s left the network", name);
  }
  if (roll < 0.12 && !away_.empty()) {
    size_t i = r.Intn(away_.size());
    Peer p = std::move(away_[i]);
    away_.erase(away_.begin() + static_cast<std::ptrdiff_t>(i));
    std::string name = p.node.ComputedName;
    peers_.push_back(std::move(p));
    return base::Sprintf("%s joined again", name);
  }
  // With no peers there is nobody to pick, so only the counter step has had an effect.
  if (peers_.empty()) return "counters moved";
  Peer& p = peers_[r.Intn(peers_.size())];
  bool online = p.node.Online.value_or(false);
  if (roll < 0.25 && online) {
    // A direct peer, or one with no described endpoint, switches to relay. Only a relayed peer
    // with an endpoint goes direct.
    if (p.live.path == "direct" || p.described.endpoint.empty()) {
      p.live.path = "relay";
      p.live.curAddr.clear();
    } else {
      p.live.path = "direct";
      p.live.curAddr = p.described.endpoint;
    }
    p.live.lastHandshake = now;
    return base::Sprintf("%s switched to a %s path", p.node.ComputedName, p.live.path);
  }
  if (online) {
    p.node.Online = false;
    p.node.LastSeen = now;
    p.live.path.clear();
    p.live.curAddr.clear();
    return base::Sprintf("%s went offline", p.node.ComputedName);
  }
  // Coming back online restores the described path. A peer whose description has no path stays
  // without one.
  p.node.Online = true;
  p.node.LastSeen.reset();
  if (!p.described.path.empty()) {
    p.live.path = p.described.path;
    p.live.curAddr = p.described.path == "direct" ? p.described.endpoint : "";
    p.live.lastHandshake = now;
  }
  return base::Sprintf("%s came online", p.node.ComputedName);
}

}  // namespace lm::cmd::larkmesh_devd
