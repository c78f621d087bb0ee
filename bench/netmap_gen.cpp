/*
 * Builds a repeatable synthetic network map from one seeded 64-bit Mersenne Twister.
 * SyntheticNetworkMap makes the self node and each peer with MakeNode, which fills each node's
 * host description through MakeHostinfo, then adds fixed DNS, packet filter, SSH, relay and
 * user-profile sections. Every random choice draws from the single Gen passed by reference, so the
 * call order fixes the output: the same seed and peer count give the same map, and adding or
 * moving a draw changes every later node. Node user IDs fall in the same 5000-based range as the
 * generated user profiles.
 */
#include "netmap_gen.h"

#include <random>

#include "base/fmt.h"

namespace lm::bench {

using base::List;
using base::Sprintf;
using controlcfg::Hostinfo;
using controlcfg::HostinfoView;
using controlcfg::Node;
using net::netaddr::Addr;
using net::netaddr::Prefix;

namespace {

// Each helper takes its draws from rng_ in a fixed order, so callers get the same sequence for the
// same seed.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t Next() { return rng_(); }
  // The result is in [0, n) and needs n > 0, since n = 0 divides by zero.
  int Int(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // True with odds percent in 100: Chance(30) is true when Int(100) gives 0 to 29.
  bool Chance(int percent) { return Int(100) < percent; }

  // Fills the key eight bytes per draw, low byte first, so its size is assumed to be a multiple of
  // eight.
  types::key::Raw32 Key() {
    types::key::Raw32 k;
    for (size_t i = 0; i < k.size(); i += 8) {
      uint64_t v = rng_();
      for (size_t j = 0; j < 8; j++) k[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return k;
  }

  // Seconds fall in [base_unix, base_unix + spread_sec) with random nanoseconds below one second;
  // spread_sec must be positive, and each call takes two draws.
  base::Time Time(int64_t base_unix, int64_t spread_sec) {
    return base::Time::Unix(base_unix + static_cast<int64_t>(rng_() % uint64_t(spread_sec)),
                            static_cast<int64_t>(rng_() % 1000000000));
  }

 private:
  std::mt19937_64 rng_;
};

// kOSes and kOSVersions are read with the same index, so their entries must stay paired, and
// MakeHostinfo's Int(5) needs at least five in each.
constexpr std::string_view kOSes[] = {"linux", "windows", "macOS", "iOS", "android"};
constexpr std::string_view kOSVersions[] = {"Debian 12.4 (bookworm); kernel=6.1.0-17-amd64",
                                            "10.0.22631.3007 Build 22631.3007", "14.2.1", "17.2.1",
                                            "14 (API 34)"};

Prefix V4(int i) {
  return Prefix::From(Addr::From4({100, 64, uint8_t(i >> 8), uint8_t(i)}), 32);
}
// The last two bytes carry the same low 16 bits of i as V4, so a node's two addresses share its
// index.
Prefix V6(int i) {
  std::array<uint8_t, 16> b = {
      0xfd, 0x5e, 0x1a, 0x2b, 0x3c, 0x4d, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
  return Prefix::From(Addr::From16(b), 128);
}

// One drawn index chooses the OS and its version together; Desktop is set only for indexes 0 and
// 2, DeviceModel only for 3 and 4.
Hostinfo MakeHostinfo(Gen& g, int i) {
  Hostinfo h;
  int os = g.Int(5);
  h.IPNVersion =
      Sprintf("1.%d.%d-t%07x-g%09x", 50 + g.Int(10), g.Int(5), g.Int(1 << 28), g.Int(1 << 30));
  h.OS = std::string(kOSes[os]);
  h.OSVersion = std::string(kOSVersions[os]);
  h.Hostname = Sprintf("host-%d", i);
  if (os == 0 || os == 2) h.Desktop = types::opt::Bool::From(g.Chance(50));
  if (os >= 3) h.DeviceModel = os == 3 ? "iPhone15,2" : "Pixel 8";
  if (g.Chance(30)) h.Package = "deb";
  h.GoArch = g.Chance(70) ? "amd64" : "arm64";
  h.GoVersion = "go1.21.5";
  h.Services = List<controlcfg::Service>{{"tcp", 22, ""},
                                         {"peerapi4", uint16_t(40000 + g.Int(20000)), ""},
                                         {"peerapi6", uint16_t(40000 + g.Int(20000)), ""}};
  if (g.Chance(20)) h.Services.push_back({"tcp", 443, "nginx"});
  if (g.Chance(10)) h.RequestTags = List<std::string>{"tag:server", "tag:prod"};
  if (g.Chance(10)) h.RoutableIPs = List<Prefix>{Prefix::MustParse("192.168.0.0/24")};
  controlcfg::NetInfo ni;
  ni.MappingVariesByDestIP = types::opt::Bool::From(g.Chance(20));
  ni.HairPinning = types::opt::Bool::From(false);
  ni.WorkingIPv6 = types::opt::Bool::From(g.Chance(50));
  ni.OSHasIPv6 = types::opt::Bool::From(true);
  ni.WorkingUDP = types::opt::Bool::From(true);
  ni.WorkingICMPv4 = types::opt::Bool::From(g.Chance(90));
  ni.UPnP = types::opt::Bool::From(g.Chance(30));
  ni.PreferredZARO = 1 + g.Int(10);
  ni.LinkType = g.Chance(50) ? "wired" : "wifi";
  // (Int(900000) + 1000) / 1e7 gives 0.0001 to 0.0900999; a draw of 0 yields 0.0001.
  ni.ZAROLatency = base::FlatMap<std::string, double>{{"1-v4", (g.Int(900000) + 1000) / 1e7},
                                                  {"2-v4", (g.Int(900000) + 1000) / 1e7},
                                                  {"9-v4", (g.Int(900000) + 1000) / 1e7}};
  h.NetInfo = std::move(ni);
  if (g.Chance(30)) {
    // The suffix is the Base64 of 24 copies of one letter picked by i % 26, so it repeats every 26
    // hosts.
    h.SSH_HostKeys = List<std::string>{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" +
                                       base::Base64Encode(std::string(24, char('a' + i % 26)))};
  }
  return h;
}

// IDs are 1000000 + i, so the self node (i = 0) and peers 1..n never clash.
Node MakeNode(Gen& g, int i, int users) {
  Node n;
  n.ID = 1000000 + i;
  // The low 48 bits of a draw become exactly 12 hex digits.
  n.StableID = Sprintf("n%012xCNTRL", g.Next() & 0xffffffffffffull);
  n.Name = Sprintf("host-%d.example-net.larkmesh.net.", i);
  n.User = 5000 + g.Int(users);
  if (g.Chance(3)) n.Sharer = 5000 + g.Int(users);
  n.Key = types::key::NodePublic::FromRaw32(g.Key());
  n.KeyExpiry = g.Time(1735689600, 86400 * 180);
  n.Machine = types::key::MachinePublic::FromRaw32(g.Key());
  n.DiscoKey = types::key::DiscoPublic::FromRaw32(g.Key());
  n.Addresses = List<Prefix>{V4(i), V6(i)};
  // AllowedIPs starts as the node's own addresses; 5% of nodes add default routes of both
  // families, and 5% of the rest add a subnet that is also their primary route.
  n.AllowedIPs = n.Addresses;
  if (g.Chance(5)) {
    n.AllowedIPs.push_back(Prefix::MustParse("0.0.0.0/0"));
    n.AllowedIPs.push_back(Prefix::MustParse("::/0"));
  } else if (g.Chance(5)) {
    n.AllowedIPs.push_back(Prefix::MustParse("10.20.0.0/16"));
    n.PrimaryRoutes = List<Prefix>{Prefix::MustParse("10.20.0.0/16")};
  }
  // Two IPv4 endpoints always, a third IPv6 one half the time.
  n.Endpoints = List<std::string>{Sprintf("203.0.113.%d:%d", g.Int(250), 41641),
                                  Sprintf("192.168.%d.%d:41641", g.Int(250), g.Int(250))};
  if (g.Chance(50)) n.Endpoints.push_back(Sprintf("[2001:db8::%x]:41641", g.Int(65536)));
  n.ZARO = Sprintf("relay:%d", 1 + g.Int(10));
  // The host description is drawn after the node's other draws, so any draw added above shifts its
  // contents.
  n.Hostinfo = HostinfoView(MakeHostinfo(g, i));
  n.Created = g.Time(1672531200, 86400 * 365);
  n.LastSeen = g.Time(1704067200, 86400 * 30);
  // Online stays unset 20% of the time; when set it is true 60% of the time.
  if (g.Chance(80)) n.Online = g.Chance(60);
  n.MachineAuthorized = true;
  n.Capabilities = List<std::string>{"https://larkmesh.com/cap/file-sharing"};
  if (g.Chance(10)) n.Tags = List<std::string>{"tag:server"};
  n.ComputedName = Sprintf("host-%d", i);
  n.ComputedNameWithHost = n.ComputedName;
  return n;
}

}  // namespace

// Peers take indexes 1..peers, leaving index 0 to the self node, and the list is reserved to its
// final size up front.
types::netmap::NetworkMap SyntheticNetworkMap(int peers, uint64_t seed) {
  Gen g(seed);
  const int users = 20;
  types::netmap::NetworkMap nm;
  nm.SelfNode = MakeNode(g, 0, users);
  // These top-level fields copy the self node, so they must come after it is assigned.
  nm.NodeKey = nm.SelfNode->Key;
  nm.Expiry = nm.SelfNode->KeyExpiry;
  nm.Name = nm.SelfNode->Name;
  nm.Addresses = nm.SelfNode->Addresses;
  nm.MachineStatus = controlcfg::MachineStatus::kAuthorized;
  nm.MachineKey = nm.SelfNode->Machine;
  nm.Peers = List<Node>::Empty();
  nm.Peers.reserve(static_cast<size_t>(peers));
  for (int i = 1; i <= peers; i++) nm.Peers.push_back(MakeNode(g, i, users));

  auto& dns = nm.DNS;
  dns.Resolvers =
      List<controlcfg::Resolver>{{"https://dns.example.com/dns-query", {}}, {"9.9.9.9", {}}};
  dns.Routes = base::Map<std::string, List<controlcfg::Resolver>>{
      {"corp.example.com.", List<controlcfg::Resolver>{{"10.0.0.53", {}}}},
      {"lan.", List<controlcfg::Resolver>{}}};
  dns.Domains = List<std::string>{"example-net.larkmesh.net", "corp.example.com"};
  dns.Proxied = true;
  dns.Nameservers = List<Addr>{Addr::MustParse("100.100.100.100")};
  // Drops the name's final dot: "host-0.example-net.larkmesh.net." loses its last character;
  // MakeNode always sets a non-empty name.
  dns.CertDomains = List<std::string>{nm.SelfNode->Name.substr(0, nm.SelfNode->Name.size() - 1)};
  // V4(0..9) makes these records point at the self node's and peers 1 to 9's addresses.
  for (int i = 0; i < 10; i++) {
    dns.ExtraRecords.push_back(
        {Sprintf("svc-%d.example-net.larkmesh.net.", i), "", V4(i).addr().String()});
  }
  dns.ExitNodeFilteredSet = List<std::string>{".larkmesh.net"};

  // Drawn after all peers, this host description differs from the self node's even though both use
  // index 0.
  nm.Hostinfo = MakeHostinfo(g, 0);
  controlcfg::Match all;
  all.IPProto = List<uint8_t>{6, 17, 1, 58};
  all.Srcs =
      List<Prefix>{Prefix::MustParse("100.64.0.0/10"), Prefix::MustParse("fd5e:1a2b:3c4d::/48")};
  all.Dsts = List<controlcfg::NetPortRange>{{Prefix::MustParse("0.0.0.0/0"), {0, 65535}},
                                            {Prefix::MustParse("::/0"), {0, 65535}}};
  all.Caps = List<controlcfg::CapMatch>::Empty();
  nm.PacketFilter = List<controlcfg::Match>{all};

  controlcfg::SSHPolicy ssh;
  controlcfg::SSHRule rule;
  rule.Principals = List<controlcfg::SSHPrincipal>{{"", "", "alice@example.com", false, {}}};
  rule.SSHUsers = base::Map<std::string, std::string>{{"*", "="}, {"root", ""}};
  controlcfg::SSHAction act;
  act.Accept = true;
  act.SessionDuration = std::chrono::hours(12);
  act.AllowAgentForwarding = true;
  rule.Action = act;
  ssh.Rules = List<controlcfg::SSHRule>{rule};
  nm.SSHPolicy = ssh;

  controlcfg::ZAROMap relays;
  // Ten regions numbered 1..10, matching the relay numbers MakeNode draws; each has two nodes, and
  // r*10 + k gives IPv4 last octets 10 to 101.
  for (int r = 1; r <= 10; r++) {
    controlcfg::ZARORegion reg;
    reg.RegionID = r;
    reg.RegionCode = Sprintf("r%d", r);
    reg.RegionName = Sprintf("Region %d", r);
    for (int k = 0; k < 2; k++) {
      controlcfg::ZARONode rn;
      rn.Name = Sprintf("%d%c", r, 'a' + k);
      rn.RegionID = r;
      rn.HostName = Sprintf("relay%d-%d.larkmesh.com", r, k);
      rn.IPv4 = Sprintf("198.51.100.%d", r * 10 + k);
      rn.IPv6 = Sprintf("2001:db8:%x::%x", r, k + 1);
      reg.Nodes.push_back(rn);
    }
    relays.Regions[r] = reg;
  }
  nm.ZAROMap = relays;
  nm.Debug = controlcfg::Debug{R"({"TraceUploads":true})"};
  nm.ControlHealth = List<std::string>::Empty();
  nm.User = 5000;
  nm.Domain = "example-net.larkmesh.net";
  // Profiles 5000..5019 cover every User and Sharer value MakeNode can draw with users = 20.
  for (int u = 0; u < users; u++) {
    controlcfg::UserProfile p;
    p.ID = 5000 + u;
    p.LoginName = Sprintf("user%d@example.com", u);
    p.DisplayName = Sprintf("User %d", u);
    p.ProfilePicURL = Sprintf("https://avatars.example.com/u/%d?s=96", u);
    nm.UserProfiles[p.ID] = p;
  }
  return nm;
}

}  // namespace lm::bench
