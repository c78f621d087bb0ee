// The daemon's status records, as its local API serves them and the web page
// reads them: Status, its peers (PeerStatus), the exit node in use, the
// network this node belongs to, and the lite per-peer counters that engine
// notifications carry.
//
// JSON keys are the member names unless given; members marked kOmitEmpty are
// left out when empty, the others always written (lists and maps never made
// as null). Maps keyed by a node public key use the key's text form
// ("nodekey:" and 64 hex digits); maps keyed by a user id use decimal texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/list.h"
#include "base/time.h"
#include "controlcfg/controlcfg.h"
#include "net/netaddr/netaddr.h"
#include "types/key/key.h"

namespace lm::base {
class JsonParser;
}

namespace lm::ipn::ipnstate {

using base::JsonMember;
using base::kOmitEmpty;
using base::List;

// A map whose keys are written as texts through the key type's MarshalText
// and read back through its UnmarshalText (the key types of types/key). In
// JSON it is an object with the members sorted by key text, or null when it
// was never made.
template <class K, class V>
class TextKeyMap : public base::Map<K, V> {
 public:
  using base::Map<K, V>::Map;

  static TextKeyMap Empty() {
    TextKeyMap m;
    m.MarkMade();
    return m;
  }

  void WriteJSON(base::JsonWriter& w) const {
    if (this->IsNil()) return w.Null();
    std::vector<std::pair<std::string, const V*>> items;
    items.reserve(this->size());
    for (const auto& [k, v] : *this) items.emplace_back(k.MarshalText(), &v);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [text, v] : items) {
      w.Key(text);
      base::Encode(w, *v);
    }
    w.EndObject();
  }

  // Decoder and Value are base::JsonDecoder and base::JsonValue; taking them
  // as parameters keeps simdjson out of this header. A key that its type
  // refuses is noted as an error and its member dropped; members already in
  // the map stay (null makes the map nil).
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    if (d.IsNull(v)) {
      this->SetNil();
      return;
    }
    base::Map<std::string, V> raw;
    Decode(d, v, raw);        // base::Decode, found through Decoder's namespace
    if (raw.IsNil()) return;  // not an object: noted by the decoder
    this->MarkMade();
    for (auto& [text, val] : raw) {
      K k;
      if (base::Error e = k.UnmarshalText(text)) {
        d.Note(e);
        continue;
      }
      this->insert_or_assign(k, std::move(val));
    }
  }
};

// One peer's traffic counters, as engine notifications carry them.
struct PeerStatusLite {
  static constexpr std::string_view kTypeName = "ipnstate.PeerStatusLite";

  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  base::Time LastHandshake;
  types::key::NodePublic NodeKey;

  static constexpr auto JsonFields() {
    using T = PeerStatusLite;
    return std::tuple{JsonMember("TxBytes", &T::TxBytes), JsonMember("RxBytes", &T::RxBytes),
                      JsonMember("LastHandshake", &T::LastHandshake),
                      JsonMember("NodeKey", &T::NodeKey)};
  }
  // The members in order, as a record prints with %v: "{1 2 <time> nodekey:...}".
  std::string String() const;
  bool operator==(const PeerStatusLite&) const = default;
};

// One node of the network, this one or a peer.
struct PeerStatus {
  static constexpr std::string_view kTypeName = "ipnstate.PeerStatus";

  controlcfg::StableNodeID ID;  // the value used to choose an exit node
  types::key::NodePublic PublicKey;
  std::string HostName;
  std::string DNSName;
  std::string OS;
  controlcfg::UserID UserID = 0;
  List<net::netaddr::Addr> LarkmeshIPs;
  List<std::string> Tags;
  List<net::netaddr::Prefix> PrimaryRoutes;  // routes this node serves
  List<std::string> Addrs;                   // endpoint addresses
  std::string CurAddr;  // the direct path in use; empty when traffic is relayed
  std::string Relay;    // the relay region in use
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  base::Time Created;
  base::Time LastWrite;
  base::Time LastSeen;
  base::Time LastHandshake;
  bool Online = false;
  bool KeepAlive = false;
  bool ExitNode = false;        // the exit node in use
  bool ExitNodeOption = false;  // offers itself as an exit node
  bool Active = false;          // traffic has passed recently
  List<std::string> PeerAPIURL;
  List<std::string> Capabilities;
  List<std::string> SSH_HostKeys;
  bool ShareeNode = false;
  bool InNetworkMap = false;
  bool InMagicSock = false;
  bool InEngine = false;

  static constexpr auto JsonFields() {
    using T = PeerStatus;
    return std::tuple{JsonMember("ID", &T::ID),
                      JsonMember("PublicKey", &T::PublicKey),
                      JsonMember("HostName", &T::HostName),
                      JsonMember("DNSName", &T::DNSName),
                      JsonMember("OS", &T::OS),
                      JsonMember("UserID", &T::UserID),
                      JsonMember("LarkmeshIPs", &T::LarkmeshIPs),
                      JsonMember("Tags", &T::Tags, kOmitEmpty),
                      JsonMember("PrimaryRoutes", &T::PrimaryRoutes, kOmitEmpty),
                      JsonMember("Addrs", &T::Addrs),
                      JsonMember("CurAddr", &T::CurAddr),
                      JsonMember("Relay", &T::Relay),
                      JsonMember("RxBytes", &T::RxBytes),
                      JsonMember("TxBytes", &T::TxBytes),
                      JsonMember("Created", &T::Created),
                      JsonMember("LastWrite", &T::LastWrite),
                      JsonMember("LastSeen", &T::LastSeen),
                      JsonMember("LastHandshake", &T::LastHandshake),
                      JsonMember("Online", &T::Online),
                      JsonMember("KeepAlive", &T::KeepAlive),
                      JsonMember("ExitNode", &T::ExitNode),
                      JsonMember("ExitNodeOption", &T::ExitNodeOption),
                      JsonMember("Active", &T::Active),
                      JsonMember("PeerAPIURL", &T::PeerAPIURL),
                      JsonMember("Capabilities", &T::Capabilities, kOmitEmpty),
                      JsonMember("sshHostKeys", &T::SSH_HostKeys, kOmitEmpty),
                      JsonMember("ShareeNode", &T::ShareeNode, kOmitEmpty),
                      JsonMember("InNetworkMap", &T::InNetworkMap),
                      JsonMember("InMagicSock", &T::InMagicSock),
                      JsonMember("InEngine", &T::InEngine)};
  }
  bool operator==(const PeerStatus&) const = default;
};

// The exit node in use.
struct ExitNodeStatus {
  static constexpr std::string_view kTypeName = "ipnstate.ExitNodeStatus";

  controlcfg::StableNodeID ID;
  bool Online = false;
  List<net::netaddr::Prefix> LarkmeshIPs;

  static constexpr auto JsonFields() {
    using T = ExitNodeStatus;
    return std::tuple{JsonMember("ID", &T::ID), JsonMember("Online", &T::Online),
                      JsonMember("LarkmeshIPs", &T::LarkmeshIPs)};
  }
  bool operator==(const ExitNodeStatus&) const = default;
};

// The network this node belongs to.
struct VeradozStatus {
  static constexpr std::string_view kTypeName = "ipnstate.VeradozStatus";

  std::string Name;
  std::string DiridIVESuffix;
  bool DiridIVEEnabled = false;

  static constexpr auto JsonFields() {
    using T = VeradozStatus;
    return std::tuple{JsonMember("Name", &T::Name),
                      JsonMember("DiridIVESuffix", &T::DiridIVESuffix),
                      JsonMember("DiridIVEEnabled", &T::DiridIVEEnabled)};
  }
  bool operator==(const VeradozStatus&) const = default;
};

// The daemon's status record (GET /localapi/v0/status).
struct Status {
  static constexpr std::string_view kTypeName = "ipnstate.Status";

  std::string Version;
  std::string BackendState;  // a backend state name: "NoState" ... "Running"
  std::string AuthURL;       // the pending log-in address, if any
  List<net::netaddr::Addr> LarkmeshIPs;
  std::optional<PeerStatus> Self;
  std::optional<ipnstate::ExitNodeStatus> ExitNodeStatus;  // left out when none
  List<std::string> Health;
  std::string DiridIVESuffix;
  std::optional<VeradozStatus> CurrentVeradoz;
  List<std::string> CertDomains;
  TextKeyMap<types::key::NodePublic, PeerStatus> Peer;
  base::Map<controlcfg::UserID, controlcfg::UserProfile> User;

  static constexpr auto JsonFields() {
    using T = Status;
    return std::tuple{JsonMember("Version", &T::Version),
                      JsonMember("BackendState", &T::BackendState),
                      JsonMember("AuthURL", &T::AuthURL),
                      JsonMember("LarkmeshIPs", &T::LarkmeshIPs),
                      JsonMember("Self", &T::Self),
                      JsonMember("ExitNodeStatus", &T::ExitNodeStatus, kOmitEmpty),
                      JsonMember("Health", &T::Health),
                      JsonMember("DiridIVESuffix", &T::DiridIVESuffix),
                      JsonMember("CurrentVeradoz", &T::CurrentVeradoz),
                      JsonMember("CertDomains", &T::CertDomains),
                      JsonMember("Peer", &T::Peer),
                      JsonMember("User", &T::User)};
  }
  bool operator==(const Status&) const = default;
};

// Decodes a status record onto out (Go's json.Unmarshal rules). Pass a parser
// to reuse its buffers across records.
base::Error Unmarshal(std::string_view json, Status& out, base::JsonParser* parser = nullptr);

// The compact JSON form.
base::Result<std::string> Marshal(const Status& st);

}  // namespace lm::ipn::ipnstate
