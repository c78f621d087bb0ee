// The network map: the mesh network as this node sees it, as the daemon sends
// it. This program only decodes, keeps, reads and re-encodes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "controlcfg/controlcfg.h"

namespace lm::base {
class JsonParser;
}

namespace lm::types::netmap {

using base::JsonMember;
using base::List;
using base::Map;

struct NetworkMap {
  std::optional<controlcfg::Node> SelfNode;
  types::key::NodePublic NodeKey;
  // This node's private key. Never read from JSON, so it is always the empty
  // key here: the map is passed on to other processes and the key must not
  // travel with it.
  types::key::NodePrivate PrivateKey;
  base::Time Expiry;
  std::string Name;
  List<net::netaddr::Prefix> Addresses;
  controlcfg::MachineStatus MachineStatus = controlcfg::MachineStatus::kUnknown;
  types::key::MachinePublic MachineKey;
  List<controlcfg::Node> Peers;
  controlcfg::DNSConfig DNS;
  controlcfg::Hostinfo Hostinfo;
  List<controlcfg::Match> PacketFilter;
  std::optional<controlcfg::SSHPolicy> SSHPolicy;
  bool CollectServices = false;
  std::optional<controlcfg::ZAROMap> ZAROMap;
  std::optional<controlcfg::Debug> Debug;
  List<std::string> ControlHealth;
  controlcfg::UserID User = 0;
  std::string Domain;
  Map<controlcfg::UserID, controlcfg::UserProfile> UserProfiles;

  static constexpr auto JsonFields() {
    using T = NetworkMap;
    return std::tuple{JsonMember("SelfNode", &T::SelfNode),
                      JsonMember("NodeKey", &T::NodeKey),
                      JsonMember("PrivateKey", &T::PrivateKey, base::kNotDecoded),
                      JsonMember("Expiry", &T::Expiry),
                      JsonMember("Name", &T::Name),
                      JsonMember("Addresses", &T::Addresses),
                      JsonMember("MachineStatus", &T::MachineStatus),
                      JsonMember("MachineKey", &T::MachineKey),
                      JsonMember("Peers", &T::Peers),
                      JsonMember("DNS", &T::DNS),
                      JsonMember("Hostinfo", &T::Hostinfo),
                      JsonMember("PacketFilter", &T::PacketFilter),
                      JsonMember("SSHPolicy", &T::SSHPolicy),
                      JsonMember("CollectServices", &T::CollectServices),
                      JsonMember("ZAROMap", &T::ZAROMap),
                      JsonMember("Debug", &T::Debug),
                      JsonMember("ControlHealth", &T::ControlHealth),
                      JsonMember("User", &T::User),
                      JsonMember("Domain", &T::Domain),
                      JsonMember("UserProfiles", &T::UserProfiles)};
  }
  bool operator==(const NetworkMap&) const = default;
};

// Decodes a network map from JSON onto out (members absent from the input keep
// their values). Pass a parser to reuse its buffers across maps.
base::Error Unmarshal(std::string_view json, NetworkMap& out, base::JsonParser* parser = nullptr);

// The compact JSON form.
base::Result<std::string> Marshal(const NetworkMap& nm);

}  // namespace lm::types::netmap
