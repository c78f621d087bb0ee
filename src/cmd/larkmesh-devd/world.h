// The network devd serves, as it stands now: this node and the peers built
// from the scenario, changed by preference edits and churn, and turned into
// the network map and the status record.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/time.h"
#include "cmd/larkmesh-devd/devd.h"
#include "cmd/larkmesh-devd/rand.h"
#include "controlcfg/controlcfg.h"
#include "ipn/ipn.h"
#include "net/netaddr/netaddr.h"
#include "types/key/key.h"
#include "types/netmap/netmap.h"

namespace lm::cmd::larkmesh_devd {

// "100.64.0.1" (as a /32), "fd7a::1" (as a /128) or a prefix "100.64.0.1/32".
base::Result<net::netaddr::Prefix> ParseNodeAddress(std::string_view text);
// "" is the zero time; an RFC 3339 text is that time; a duration is that
// long from now, into the past (sign -1) or the future (sign +1).
base::Result<base::Time> ResolveTime(std::string_view text, base::Time now, int sign);
// A DNS label made of a display name: lower-case letters, digits and dashes;
// "" when nothing is left.
std::string DNSLabel(std::string_view name);
// The DNS label of a scenario node: its "dnsName", else made of its name.
inline std::string NodeDNSLabel(const ScenarioNode& n) {
  return n.dnsName.empty() ? DNSLabel(n.name) : n.dnsName;
}

// a + b for traffic counters: stops at the largest value instead of
// overflowing (a scenario may start a counter anywhere).
inline int64_t AddCounter(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// What only the status record shows about a peer.
struct PeerLive {
  std::string path;     // "direct", "relay" or "" (idle)
  std::string curAddr;  // the direct path in use
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  base::Time lastHandshake;
  base::Time lastWrite;
};

struct Peer {
  ScenarioNode described;  // what the scenario said (to bring it back after it left)
  controlcfg::Node node;
  PeerLive live;
  bool exitOption = false;  // offers itself as an exit node
  std::string relayCode;    // the home relay's code
};

// This node's side of the state, as the backend holds it.
struct SelfView {
  const ipn::Prefs* prefs = nullptr;
  types::key::NodePublic nodeKey;
  types::key::MachinePublic machineKey;
  bool machineAuthorized = true;
  bool running = false;
  std::string backendLogID;
};

class World {
 public:
  // Builds the network of a checked scenario.
  static World Build(const Scenario& s, uint64_t seed);

  // The network map for this node's current state.
  types::netmap::NetworkMap NetMap(const SelfView& self) const;
  // This node's node record.
  controlcfg::Node SelfNode(const SelfView& self) const;

  // The routes of prefs that are approved (all advertised ones, the subnet
  // routes only, the exit routes only, or none, as the scenario says).
  std::vector<net::netaddr::Prefix> ApprovedRoutes(const ipn::Prefs& prefs) const;

  // One step of churn: counters move on active paths, and one peer changes
  // (goes on- or offline, switches its path, leaves or comes back). Returns
  // what changed, for the log.
  std::string Churn(Rand& r);
  // Moves the counters of the peer chosen as exit node (traffic through it).
  void Traffic(const controlcfg::StableNodeID& exit, Rand& r);

  const std::vector<Peer>& peers() const { return peers_; }
  const Peer* FindByStableID(std::string_view id) const;
  const Peer* FindByAddr(const net::netaddr::Addr& a) const;
  const Scenario& scenario() const { return sc_; }
  const std::string& selfDNSName() const { return self_dns_; }
  const controlcfg::StableNodeID& selfStableID() const { return self_stable_; }
  std::vector<net::netaddr::Prefix> selfAddresses() const { return self_addrs_; }
  std::string RelayCode(int64_t id) const;
  // The users mentioned by this node and the peers.
  base::Map<controlcfg::UserID, controlcfg::UserProfile> Profiles() const;

 private:
  Peer MakePeer(const ScenarioNode& n, int64_t id, base::Time now) const;

  Scenario sc_;
  uint64_t seed_ = 1;
  std::vector<Peer> peers_;
  std::vector<Peer> away_;  // peers that left and may come back
  int64_t next_id_ = 2;
  std::string self_dns_;
  controlcfg::StableNodeID self_stable_;
  std::vector<net::netaddr::Prefix> self_addrs_;
  base::Time self_created_;
  base::Time self_key_expiry_;
};

}  // namespace lm::cmd::larkmesh_devd
