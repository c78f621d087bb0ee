// Scenario files: decoding, checking, the built-in ones and generated peers.
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json_read.h"
#include "base/time.h"
#include "cmd/larkmesh-devd/devd.h"
#include "cmd/larkmesh-devd/rand.h"
#include "cmd/larkmesh-devd/world.h"
#include "net/netaddr/netaddr.h"

namespace lm::cmd::larkmesh_devd {

namespace embedded {
// JSON bytes and lengths of the built-in scenarios, parsed as text by LoadScenario.
extern const unsigned char home_data[];
extern const std::size_t home_size;
extern const unsigned char office_data[];
extern const std::size_t office_size;
extern const unsigned char large_data[];
extern const std::size_t large_size;
}  // namespace embedded

namespace {

struct Builtin {
  std::string_view name;
  const unsigned char* data;
  // The length is held by address and read at call time, so the table does not depend on the order
  // in which static objects are initialized.
  const std::size_t* size;
};
const Builtin kBuiltins[] = {
    {"home", embedded::home_data, &embedded::home_size},
    {"office", embedded::office_data, &embedded::office_size},
    {"large", embedded::large_data, &embedded::large_size},
};

base::Error CheckDuration(std::string_view what, const std::string& text) {
  // Empty text means unset and is accepted.
  if (text.empty()) return {};
  if (auto d = ParseDuration(text); !d.ok()) return base::Errorf("%s: %v", what, d.error());
  return {};
}

base::Error CheckNode(const ScenarioNode& n, std::string_view what, const std::set<int64_t>& users,
                      const std::set<int64_t>& relays) {
  // Prefixes each failure with the role and node name.
  auto fail = [&](const base::Error& e) { return base::Errorf("%s %q: %v", what, n.name, e); };
  if (n.name.empty()) return base::Errorf("%s without a name", what);
  if (n.addresses.empty()) return fail(base::Error("no addresses"));
  for (const auto& a : n.addresses) {
    if (auto p = ParseNodeAddress(a); !p.ok()) return fail(p.error());
  }
  for (const auto& r : n.routes) {
    auto p = net::netaddr::Prefix::Parse(r);
    if (!p.ok()) return fail(base::Errorf("route %q: %v", r, p.error()));
    // The map and the status would disagree on whether the node offers an
    // exit node: that is said with "exitNode".
    if (p->Bits() == 0) return fail(base::Errorf("route %q: use \"exitNode\" instead", r));
  }
  if (n.path != "" && n.path != "direct" && n.path != "relay") {
    return fail(base::Errorf("path %q: want \"direct\", \"relay\" or \"\"", n.path));
  }
  if (n.path == "direct" && n.endpoint.empty()) {
    return fail(base::Error("a direct path needs an endpoint"));
  }
  if (!n.endpoint.empty()) {
    if (auto p = net::netaddr::AddrPort::Parse(n.endpoint); !p.ok()) {
      return fail(base::Errorf("endpoint %q: %v", n.endpoint, p.error()));
    }
  }
  // The user must already be filled in by Complete; 0 is never in the set, so an unfilled user
  // fails here.
  if (!users.count(n.user)) return fail(base::Errorf("unknown user %d", n.user));
  // A sharer or relay of 0 means none.
  if (n.sharer != 0 && !users.count(n.sharer)) {
    return fail(base::Errorf("unknown sharer %d", n.sharer));
  }
  if (n.relay != 0 && !relays.count(n.relay)) {
    return fail(base::Errorf("unknown relay %d", n.relay));
  }
  auto now = base::Time::Now();
  for (const auto& [label, text] :
       {std::pair{"lastSeen", &n.lastSeen}, std::pair{"created", &n.created},
        std::pair{"keyExpiry", &n.keyExpiry}}) {
    // Times are resolved against the current time only to check them; the results are dropped.
    if (auto t = ResolveTime(*text, now, -1); !t.ok()) {
      return fail(base::Errorf("%s: %v", label, t.error()));
    }
  }
  return {};
}

// Fills what a scenario leaves out and checks what it gives.
base::Error Complete(Scenario& s) {
  if (s.users.empty()) {
    // Gets the same default account that AppendGeneratedPeers uses.
    s.users.push_back({1, "dev@example.com", "Dev User", ""});
  }
  std::set<int64_t> users;
  for (const auto& u : s.users) {
    // Id 0 is refused because a node user of 0 means unset and is replaced by the first user's id
    // below.
    if (u.id == 0) return base::Errorf("user %q: id 0 is not allowed", u.loginName);
    // Generated accounts take the ids after the largest one.
    if (u.id > kMaxUserID) return base::Errorf("user %q: id above %d", u.loginName, kMaxUserID);
    if (!users.insert(u.id).second) return base::Errorf("user id %d appears twice", u.id);
  }
  std::set<int64_t> relays;
  for (const auto& r : s.relays) {
    // Relay ids must be positive since a node relay of 0 means none.
    if (r.id <= 0) return base::Errorf("relay %q: id must be positive", r.code);
    if (!relays.insert(r.id).second) return base::Errorf("relay id %d appears twice", r.id);
  }
  // Defaults come from the first user, and they are filled before the checks below, so those
  // checks see the final values.
  if (s.network.name.empty()) s.network.name = s.users[0].loginName;
  if (s.network.dnsSuffix.empty()) s.network.dnsSuffix = "devd.larkmesh.net";
  if (s.self.name.empty()) s.self.name = "devd-host";
  if (s.self.user == 0) s.self.user = s.users[0].id;
  if (s.self.addresses.empty()) s.self.addresses = {"100.64.0.1", "fd7a:115c:a1e0::1"};
  if (s.self.os.empty()) s.self.os = "linux";
  for (auto& p : s.peers) {
    if (p.user == 0) p.user = s.users[0].id;
  }

  // Any other mode, the empty one included, is refused.
  if (s.login.mode != "page" && s.login.mode != "auto") {
    return base::Errorf("login mode %q: want \"page\" or \"auto\"", s.login.mode);
  }
  if (auto e = CheckDuration("login autoDelay", s.login.autoDelay)) return e;
  if (auto e = CheckDuration("startDelay", s.startDelay)) return e;
  if (auto e = CheckDuration("churn", s.churn)) return e;

  if (auto e = CheckNode(s.self, "self", users, relays)) return e;
  std::set<std::string> names;
  for (const auto& p : s.peers) {
    if (auto e = CheckNode(p, "peer", users, relays)) return e;
    // Peer names must be unique among peers; self is compared with them by address and DNS name
    // below.
    if (!names.insert(p.name).second) return base::Errorf("peer name %q appears twice", p.name);
  }
  // Each address and each DNS name belongs to one node: a choice made by
  // address (an exit node) or by name must find only that node.
  std::map<net::netaddr::Addr, std::string> owners;
  std::map<std::string, std::string> labels;
  auto claim = [&](const ScenarioNode& n) -> base::Error {
    for (const auto& a : n.addresses) {
      auto ip = ParseNodeAddress(a)->addr();
      auto [it, fresh] = owners.emplace(ip, n.name);
      if (!fresh) return base::Errorf("address %v of %q is also %q's", ip, n.name, it->second);
    }
    std::string label = NodeDNSLabel(n);
    auto [it, fresh] = labels.emplace(label, n.name);
    if (!fresh) return base::Errorf("%q and %q have the same DNS name %q", it->second, n.name, label);
    return {};
  };
  // Self is claimed first, so a clash with self is reported against the peer.
  if (auto e = claim(s.self)) return e;
  for (const auto& p : s.peers) {
    if (auto e = claim(p)) return e;
  }
  return {};
}

}  // namespace

base::Result<Scenario> ParseScenario(std::string_view json) {
  Scenario s;
  if (auto err = base::Unmarshal(json, s)) return base::Errorf("scenario: %v", err);
  // The count is checked before any generation so an oversized request builds nothing.
  if (s.generate.peers < 0 || s.generate.peers > kMaxGenerated) {
    return base::Errorf("scenario: generate peers: want 0 to %d", kMaxGenerated);
  }
  // Generated peers are appended before Complete, so they go through the same defaults and checks
  // as written ones.
  if (s.generate.peers > 0) AppendGeneratedPeers(s, s.generate.peers, s.generate.seed);
  if (auto err = Complete(s)) return base::Errorf("scenario: %v", err);
  return s;
}

std::vector<std::string> BuiltinScenarioNames() {
  std::vector<std::string> names;
  for (const auto& b : kBuiltins) names.emplace_back(b.name);
  return names;
}

base::Result<Scenario> LoadScenario(const std::string& path_or_name) {
  // An empty argument selects "home". A built-in name is tried before the file system, so a file
  // named like a built-in can only be reached by a path that differs from it, such as "./home".
  std::string name = path_or_name.empty() ? "home" : path_or_name;
  for (const auto& b : kBuiltins) {
    if (name == b.name) {
      return ParseScenario(std::string_view(reinterpret_cast<const char*>(b.data), *b.size));
    }
  }
  std::ifstream in(name, std::ios::binary);
  // ifstream may leave errno at 0, in which case ENOENT is reported.
  if (!in) return base::Error::FromErrno(errno ? errno : ENOENT, "open scenario", name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = ParseScenario(ss.str());
  if (!s.ok()) return base::Errorf("%s: %v", name, s.error());
  return s;
}

// ---- generated peers ----

namespace {

// Pool for generated account names and personal device names.
const char* const kPeople[] = {
    "alice",    "bob",      "carol",     "dave",     "erin",      "frank",     "grace",
    "heidi",    "ivan",     "judy",      "mallory",  "nina",      "oscar",     "peggy",
    "rupert",   "sybil",    "trent",     "victor",   "walter",    "olivia",    "liam",
    "emma",     "noah",     "sofia",     "lucas",    "mia",       "zhang-wei", "wang-fang",
    "li-na",    "liu-yang", "chen-jing", "yang-mei", "zhao-lei",  "huang-min", "zhou-jie",
    "wu-hao",   "sun-li",   "ma-lin",    "hu-yan",   "guo-qiang", "lin-tao",   "he-ping",
    "gao-feng", "luo-xin",  "zheng-hui", "liang-yu", "song-jia",  "xie-ning",  "tang-wen",
    "han-xue",  "feng-bo",  "deng-chao", "cao-yi",   "peng-fei",  "zeng-rui",  "xiao-qing",
};

struct Device {
  const char* kind;
  const char* os;
  const char* osVersion;
  const char* arch;
};
const Device kPersonal[] = {
    {"macbook-pro", "macOS", "14.4.1", "arm64"},
    {"macbook-air", "macOS", "13.6.6", "arm64"},
    {"imac", "macOS", "14.3", "arm64"},
    {"thinkpad", "windows", "10.0.22631.3447", "amd64"},
    {"surface", "windows", "10.0.22621.3296", "arm64"},
    {"desktop", "windows", "10.0.19045.4291", "amd64"},
    {"xps", "linux", "Ubuntu 22.04.4 LTS", "amd64"},
    {"workstation", "linux", "Fedora Linux 39 (Workstation Edition)", "amd64"},
    {"iphone", "iOS", "17.4.1", "arm64"},
    {"ipad", "iOS", "17.3", "arm64"},
    {"pixel-8", "android", "14", "arm64"},
    {"galaxy-s23", "android", "14", "arm64"},
};
const Device kServers[] = {
    {"build", "linux", "Debian GNU/Linux 12 (bookworm)", "amd64"},
    {"db", "linux", "Ubuntu 22.04.4 LTS", "amd64"},
    {"ci-runner", "linux", "Ubuntu 20.04.6 LTS", "amd64"},
    {"k8s-node", "linux", "NixOS 23.11 (Tapir)", "amd64"},
    {"web", "linux", "Alpine Linux v3.19", "amd64"},
    {"gw", "linux", "OpenWrt 23.05.3", "arm"},
    {"storage", "linux", "Red Hat Enterprise Linux 9.3 (Plow)", "amd64"},
};
// One entry appears twice, so Pick returns it with probability 2/5.
const char* const kVersions[] = {"1.4.0", "1.4.0", "1.3.2", "1.3.0", "1.2.8"};

std::string V4(uint32_t n) {
  return base::Sprintf("%d.%d.%d.%d", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

}  // namespace

// Adds n peers, plus one account per 25 peers and one partner account. The output depends only on
// seed and on the existing contents of s. Every call on r is part of one fixed sequence, so
// adding, removing or reordering a call changes every later value for a given seed.
void AppendGeneratedPeers(Scenario& s, int n, uint64_t seed) {
  Rand r(seed);
  if (s.users.empty()) s.users.push_back({1, "dev@example.com", "Dev User", ""});
  if (s.relays.empty()) {
    s.relays = {{1, "fra", "Frankfurt", 21.4},
                {2, "sin", "Singapore", 188.0},
                {3, "nyc", "New York City", 92.7}};
  }
  std::string domain = "example.com";
  if (auto at = s.users[0].loginName.find('@'); at != std::string::npos) {
    domain = s.users[0].loginName.substr(at + 1);
  }
  // Colleagues: one account per 25 peers; and one partner who shares devices in.
  std::set<int64_t> ids;
  int64_t next_id = 1;
  for (const auto& u : s.users) {
    ids.insert(u.id);
    // The next id starts above the largest one, capped at kMaxUserID + 1.
    next_id = std::max(next_id, std::min(u.id, kMaxUserID) + 1);  // larger ids are refused later
  }
  std::vector<int64_t> staff{s.users[0].id};
  // At least one colleague: n = 100 gives 4, and n = 10 gives 1.
  int want = std::max(1, n / 25);
  for (int i = 0; i < want; i++) {
    // The index starts one past the first entry. Once the pool wraps (i = 55 gives index 0), i is
    // appended to keep the names distinct.
    std::string person = kPeople[(i + 1) % std::size(kPeople)];
    if (i + 1 >= static_cast<int>(std::size(kPeople))) person += std::to_string(i);
    s.users.push_back({next_id, person + "@" + domain, person, ""});
    staff.push_back(next_id++);
  }
  int64_t partner = next_id++;
  s.users.push_back({partner, "ops@partner.example", "Partner Ops", ""});

  // Names, DNS names and addresses (as addresses, whatever their text) that
  // are taken.
  std::set<std::string> names, labels;
  std::set<net::netaddr::Addr> addrs;
  // Takes the address of a; false when it was taken already.
  auto claim_addr = [&](std::string_view a) {
    // An address that fails to parse is neither taken nor reported; Complete rejects it later.
    auto p = ParseNodeAddress(a);
    return p.ok() && addrs.insert(p->addr()).second;
  };
  auto take = [&](const ScenarioNode& p) {
    names.insert(p.name);
    labels.insert(NodeDNSLabel(p));
    for (const auto& a : p.addresses) claim_addr(a);
  };
  // Existing peers and self are recorded, so generated names and addresses avoid them.
  for (const auto& p : s.peers) take(p);
  take(s.self);
  uint32_t next_v4 = (100u << 24) | (80u << 16);  // 100.80.0.0 onwards
  uint32_t next_v6 = 0x10000;

  for (int i = 0; i < n; i++) {
    ScenarioNode p;
    bool server = r.Chance(0.18);
    const Device& d = server ? r.Pick(kServers) : r.Pick(kPersonal);
    std::string base_name;
    if (server) {
      base_name = base::Sprintf("%s-%02d", d.kind, 1 + r.Intn(40));
    } else {
      base_name = std::string(r.Pick(kPeople)) + "-" + d.kind;
    }
    std::string name = base_name;
    // Both the name and its DNS label must be free. "db-07" becomes "db-07-2", then "db-07-3",
    // until neither is taken.
    for (int k = 2; names.count(name) || labels.count(DNSLabel(name)); k++) {
      name = base_name + "-" + std::to_string(k);
    }
    p.name = name;
    p.hostName = name;
    // Only the host name gets ".local"; the node name, and with it the DNS label, is unchanged.
    if (!server && std::string_view(d.os) == "macOS" && r.Chance(0.3)) p.hostName += ".local";
    p.os = d.os;
    p.osVersion = d.osVersion;
    p.arch = d.arch;
    p.version = r.Pick(kVersions);
    p.user = staff[r.Intn(staff.size())];

    std::string v4, v6;
    do {
      v4 = V4(++next_v4);
    } while (!claim_addr(v4));
    do {
      // Counter 0x10000 prints as "::1:0", so the first generated address is kept apart from
      // self's default "::1".
      v6 = base::Sprintf("fd7a:115c:a1e0::%x:%x", next_v6 >> 16, next_v6 & 0xffff);
      next_v6++;
    } while (!claim_addr(v6));
    p.addresses = {v4, v6};

    p.online = r.Chance(server ? 0.9 : 0.65);
    p.relay = s.relays[r.Intn(s.relays.size())].id;
    // Peers at i = 7, 48, 89 and so on belong to the partner and are shared in.
    if (i % 41 == 7) {
      p.sharer = partner;
      p.user = partner;
    }
    if (server && i % 6 == 0) p.exitNode = true;
    if (server && i % 9 == 4) {
      // One /24 under 10.x.y.0 with x from 1 to 250, never a default route, which CheckNode
      // refuses.
      p.routes = {base::Sprintf("10.%d.%d.0/24", 1 + r.Intn(250), r.Intn(256))};
    }
    if (server) p.tags = {"tag:server", r.Chance(0.5) ? "tag:prod" : "tag:staging"};
    std::string lan = base::Sprintf("192.168.%d.%d", r.Intn(255), 2 + r.Intn(250));
    std::string wan =
        base::Sprintf("%d.%d.%d.%d", 20 + r.Intn(180), r.Intn(256), r.Intn(256), 1 + r.Intn(254));
    // Port 41641, 41642 or 41643, used by both endpoints.
    uint16_t port = static_cast<uint16_t>(41641 + r.Intn(3));
    p.endpoints = {base::Sprintf("%s:%d", wan, port), base::Sprintf("%s:%d", lan, port)};
    if (p.online && r.Chance(0.6)) {
      if (r.Chance(0.7)) {
        p.path = "direct";
        // The endpoint is taken from this peer's own endpoints, which meets CheckNode's rule that
        // a direct path needs one.
        p.endpoint = p.endpoints[r.Intn(2)];
      } else {
        p.path = "relay";
      }
      // Log-uniform counts: rx falls between 1000 and 10^10 bytes, tx up to about 3.2 × 10^9.
      p.rxBytes = static_cast<int64_t>(1000 * std::pow(10.0, r.Float() * 7));
      p.txBytes = static_cast<int64_t>(1000 * std::pow(10.0, r.Float() * 6.5));
    }
    // Only offline peers get a last-seen age, 5 minutes to about 14 days.
    p.lastSeen = p.online ? "" : base::Sprintf("%dm", 5 + r.Intn(60 * 24 * 14));
    p.created = base::Sprintf("%dh", 24 + r.Intn(24 * 700));
    p.keyExpiry = r.Chance(0.1) ? "" : base::Sprintf("%dh", 24 + r.Intn(24 * 180));
    // Recorded before the next iteration, so later peers cannot reuse this name, label or address.
    take(p);
    s.peers.push_back(std::move(p));
  }
}

base::Result<Scenario> GeneratedScenario(int n, uint64_t seed) {
  Scenario s;
  s.description = base::Sprintf("A generated network of %d peers.", n);
  s.network = {"example.com", "example.com", "example.larkmesh.net", true, {}, {}};
  s.users = {{1, "dev@example.com", "Dev User", ""}};
  s.self.name = "devd-host";
  s.self.os = "linux";
  s.self.osVersion = "Debian GNU/Linux 12 (bookworm)";
  s.self.arch = "amd64";
  s.self.addresses = {"100.64.0.1", "fd7a:115c:a1e0::1"};
  s.self.online = true;
  // Relay 1 exists because s.relays is empty, so AppendGeneratedPeers fills in relays 1 to 3.
  s.self.relay = 1;
  AppendGeneratedPeers(s, n, seed);
  s.self.netInfo.preferredRelay = 1;
  if (auto err = Complete(s)) return base::Errorf("generated scenario: %v", err);
  return s;
}

}  // namespace lm::cmd::larkmesh_devd
