// The local API's status record and the engine counters, built from the same
// state as the network map so that the two always agree.
#include "cmd/larkmesh-devd/backend.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_devd {

namespace {

// Drops each prefix length and keeps the order. An empty input gives an empty list that is made,
// not left unset.
base::List<net::netaddr::Addr> Addrs(const base::List<net::netaddr::Prefix>& ps) {
  auto out = base::List<net::netaddr::Addr>::Empty();
  for (const auto& p : ps) out.push_back(p.addr());
  return out;
}

// Returns the first IPv4 address in list order, as text, or "" when the list has none.
std::string FirstV4(const base::List<net::netaddr::Prefix>& ps) {
  for (const auto& p : ps) {
    if (p.addr().Is4()) return p.addr().String();
  }
  return "";
}

// Holds the fields shared by self and peers. Hostname and OS are read only when Hostinfo is valid.
// Addrs is never left unset. Online counts as false when the node does not say.
ipnstate::PeerStatus FromNode(const controlcfg::Node& n) {
  ipnstate::PeerStatus ps;
  ps.ID = n.StableID;
  ps.PublicKey = n.Key;
  if (n.Hostinfo.Valid()) {
    ps.HostName = n.Hostinfo->Hostname;
    ps.OS = n.Hostinfo->OS;
  }
  ps.DNSName = n.Name;
  ps.UserID = n.User;
  ps.LarkmeshIPs = Addrs(n.Addresses);
  ps.Tags = n.Tags;
  ps.PrimaryRoutes = n.PrimaryRoutes;
  ps.Addrs = n.Endpoints;
  if (ps.Addrs.IsNil()) ps.Addrs = base::List<std::string>::Empty();
  ps.Created = n.Created;
  if (n.LastSeen) ps.LastSeen = *n.LastSeen;
  ps.Online = n.Online.value_or(false);
  ps.KeepAlive = n.KeepAlive;
  ps.Capabilities = n.Capabilities;
  ps.ShareeNode = n.Sharer != 0;
  // The peer API URL is set only for nodes with an IPv4 address, and it is built from the first
  // one.
  if (std::string v4 = FirstV4(n.Addresses); !v4.empty()) {
    ps.PeerAPIURL = {base::Sprintf("http://%s:41112", v4)};
  }
  return ps;
}

}  // namespace

// Fills the record in layers. Version, state, health and network are always present. Self and user
// profiles are added only when logged in. Peers and the exit node are added only when Running.
ipnstate::Status BuildStatus(const StatusInput& in) {
  const World& w = *in.world;
  const Scenario& sc = w.scenario();
  ipnstate::Status st;
  st.Version = std::string(version::Long());
  st.BackendState = ToString(in.state);
  st.AuthURL = in.authURL;
  st.Health = base::List<std::string>::Empty();
  for (const auto& h : sc.health) st.Health.push_back(h);
  // Stopped adds a line to the scenario's health list, so the two can be told apart.
  if (in.state == ipn::State::kStopped) st.Health.push_back("state=Stopped, wantRunning=false");
  st.DiridIVESuffix = sc.network.dnsSuffix;
  st.CurrentVeradoz =
      ipnstate::VeradozStatus{sc.network.name, sc.network.dnsSuffix, sc.network.magicDNS};
  // Peer and User start out as made, empty containers, so a logged-out status still carries them.
  st.Peer = decltype(st.Peer)::Empty();
  st.User = base::Map<controlcfg::UserID, controlcfg::UserProfile>();
  st.User.MarkMade();
  if (!in.loggedIn) return st;

  bool running = in.state == ipn::State::kRunning;
  controlcfg::Node self = w.SelfNode(in.self);
  st.LarkmeshIPs = Addrs(self.Addresses);
  ipnstate::PeerStatus me = FromNode(self);
  // Self's Online follows the live backend state, not the scenario.
  me.Online = running;
  me.InNetworkMap = true;
  me.InMagicSock = false;
  me.InEngine = false;
  st.Self = me;
  // The cert domain is self's DNS name without its trailing dot: "host.suffix." becomes
  // "host.suffix".
  if (sc.network.magicDNS) st.CertDomains = {w.selfDNSName().substr(0, w.selfDNSName().size() - 1)};
  st.User = w.Profiles();
  if (!running) return st;

  // A peer is marked as the exit node only when the exit ID in prefs is non-empty and equals the
  // peer's stable ID.
  const std::string& exit = in.self.prefs->ExitNodeID;
  for (const Peer& p : w.peers()) {
    ipnstate::PeerStatus ps = FromNode(p.node);
    ps.CurAddr = p.live.curAddr;
    ps.Relay = p.relayCode;
    ps.RxBytes = p.live.rxBytes;
    ps.TxBytes = p.live.txBytes;
    ps.LastWrite = p.live.lastWrite;
    ps.LastHandshake = p.live.lastHandshake;
    ps.Active = !p.live.path.empty();
    ps.ExitNodeOption = p.exitOption;
    ps.ExitNode = !exit.empty() && p.node.StableID == exit;
    ps.InNetworkMap = true;
    ps.InMagicSock = true;
    ps.InEngine = true;
    if (ps.ExitNode) {
      st.ExitNodeStatus = ipnstate::ExitNodeStatus{p.node.StableID, ps.Online, p.node.Addresses};
    }
    st.Peer.insert_or_assign(p.node.Key, std::move(ps));
  }
  // An exit node that is chosen but no longer among the peers, for example after churn removed it,
  // is still reported, as offline with no addresses.
  if (!exit.empty() && !st.ExitNodeStatus) {
    st.ExitNodeStatus = ipnstate::ExitNodeStatus{exit, false, base::List<net::netaddr::Prefix>()};
  }
  return st;
}

// Byte counters are summed over every peer. NumLive and LivePeers count only peers that have a
// path. LiveDERPs is 1 if any live peer goes through the relay, otherwise 0.
ipn::EngineStatus BuildEngine(const World& w) {
  ipn::EngineStatus e;
  e.LivePeers = decltype(e.LivePeers)::Empty();
  bool relayed = false;
  for (const Peer& p : w.peers()) {
    e.RBytes = AddCounter(e.RBytes, p.live.rxBytes);
    e.WBytes = AddCounter(e.WBytes, p.live.txBytes);
    if (p.live.path.empty()) continue;
    e.NumLive++;
    relayed = relayed || p.live.path == "relay";
    ipnstate::PeerStatusLite lite;
    lite.RxBytes = p.live.rxBytes;
    lite.TxBytes = p.live.txBytes;
    lite.LastHandshake = p.live.lastHandshake;
    lite.NodeKey = p.node.Key;
    e.LivePeers.insert_or_assign(p.node.Key, lite);
  }
  e.LiveDERPs = relayed ? 1 : 0;
  return e;
}

}  // namespace lm::cmd::larkmesh_devd
