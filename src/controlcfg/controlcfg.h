// The node records the coordination server describes: nodes, host
// descriptions, user profiles, relay maps, DNS settings, SSH policy and packet
// filter rules, with their JSON forms.
//
// Each record's JsonFields() is its one description: JSON keys, member order
// and omission rules for both encoding (base/json.h) and decoding
// (base/json_read.h). Members marked kOmitEmpty are left out when empty; the
// others are always written, lists and maps that were never made as null.
// Records compare member by member (==) and copy deeply (copies share nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/list.h"
#include "base/time.h"
#include "net/netaddr/netaddr.h"
#include "types/key/key.h"
#include "types/opt/opt.h"

namespace lm::controlcfg {

using base::JsonMember;
using base::kOmitEmpty;
using base::FlatMap;
using base::List;
using base::Map;
using net::netaddr::Addr;
using net::netaddr::Prefix;

// ---- identifiers ----

using NodeID = int64_t;
using UserID = int64_t;
// Opaque, stable across key changes; the form used to choose an exit node.
using StableNodeID = std::string;

// Whether this machine is authorised. Written as its name; any text that is
// not one of the four names reads as kUnknown.
enum class MachineStatus : int32_t {
  kUnknown = 0,
  kUnauthorized = 1,
  kAuthorized = 2,
  kInvalid = 3,
};
// "machine-unknown", "machine-unauthorized", "machine-authorized",
// "machine-invalid"; other numbers "machine-unknown(%d)".
std::string ToString(MachineStatus m);
MachineStatus MachineStatusFromText(std::string_view s);
void WriteJSON(base::JsonWriter& w, const MachineStatus& m);
template <class Decoder, class Value>
void ReadJSON(Decoder& d, Value& v, MachineStatus& m) {
  std::string_view s;
  if (d.GetString(v, s, [] { return std::string("controlcfg.MachineStatus"); })) {
    m = MachineStatusFromText(s);
  }
}

// A list that is always written as [] and ignored when read.
struct EmptyList {
  void WriteJSON(base::JsonWriter& w) const {
    w.BeginArray();
    w.EndArray();
  }
  template <class Decoder, class Value>
  void ReadJSON(Decoder&, Value&) {}
  bool operator==(const EmptyList&) const = default;
};

// ---- host description ----

struct Service {
  std::string Proto;  // "tcp", "udp", ...
  uint16_t Port = 0;
  std::string Description;

  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("Proto", &Service::Proto), JsonMember("Port", &Service::Port),
                      JsonMember("Description", &Service::Description, kOmitEmpty)};
  }
  bool operator==(const Service&) const = default;
};

struct NetInfo {
  types::opt::Bool MappingVariesByDestIP;
  types::opt::Bool HairPinning;
  types::opt::Bool WorkingIPv6;
  types::opt::Bool OSHasIPv6;
  types::opt::Bool WorkingUDP;
  types::opt::Bool WorkingICMPv4;
  bool HavePortMap = false;
  types::opt::Bool UPnP;
  types::opt::Bool PMP;
  types::opt::Bool PCP;
  int64_t PreferredZARO = 0;
  std::string LinkType;
  FlatMap<std::string, double> ZAROLatency;  // a few entries per node

  static constexpr auto JsonFields() {
    using T = NetInfo;
    return std::tuple{JsonMember("MappingVariesByDestIP", &T::MappingVariesByDestIP),
                      JsonMember("HairPinning", &T::HairPinning),
                      JsonMember("WorkingIPv6", &T::WorkingIPv6),
                      JsonMember("OSHasIPv6", &T::OSHasIPv6),
                      JsonMember("WorkingUDP", &T::WorkingUDP),
                      JsonMember("WorkingICMPv4", &T::WorkingICMPv4),
                      JsonMember("HavePortMap", &T::HavePortMap, kOmitEmpty),
                      JsonMember("UPnP", &T::UPnP),
                      JsonMember("PMP", &T::PMP),
                      JsonMember("PCP", &T::PCP),
                      JsonMember("PreferredZARO", &T::PreferredZARO),
                      JsonMember("LinkType", &T::LinkType, kOmitEmpty),
                      JsonMember("ZAROLatency", &T::ZAROLatency, kOmitEmpty)};
  }
  bool operator==(const NetInfo&) const = default;
};

struct Hostinfo {
  std::string IPNVersion;
  std::string FrontendLogID;
  std::string BackendLogID;
  std::string OS;
  std::string OSVersion;
  types::opt::Bool Desktop;
  std::string Package;
  std::string DeviceModel;
  std::string Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  std::string GoArch;     // the build's processor architecture
  std::string GoVersion;  // the build's tool-chain version
  List<Prefix> RoutableIPs;
  List<std::string> RequestTags;
  List<Service> Services;
  std::optional<controlcfg::NetInfo> NetInfo;
  List<std::string> SSH_HostKeys;
  std::string Cloud;
  types::opt::Bool Userspace;
  types::opt::Bool UserspaceRouter;

  static constexpr auto JsonFields() {
    using T = Hostinfo;
    return std::tuple{JsonMember("IPNVersion", &T::IPNVersion, kOmitEmpty),
                      JsonMember("FrontendLogID", &T::FrontendLogID, kOmitEmpty),
                      JsonMember("BackendLogID", &T::BackendLogID, kOmitEmpty),
                      JsonMember("OS", &T::OS, kOmitEmpty),
                      JsonMember("OSVersion", &T::OSVersion, kOmitEmpty),
                      JsonMember("Desktop", &T::Desktop, kOmitEmpty),
                      JsonMember("Package", &T::Package, kOmitEmpty),
                      JsonMember("DeviceModel", &T::DeviceModel, kOmitEmpty),
                      JsonMember("Hostname", &T::Hostname, kOmitEmpty),
                      JsonMember("ShieldsUp", &T::ShieldsUp, kOmitEmpty),
                      JsonMember("ShareeNode", &T::ShareeNode, kOmitEmpty),
                      JsonMember("GoArch", &T::GoArch, kOmitEmpty),
                      JsonMember("GoVersion", &T::GoVersion, kOmitEmpty),
                      JsonMember("RoutableIPs", &T::RoutableIPs, kOmitEmpty),
                      JsonMember("RequestTags", &T::RequestTags, kOmitEmpty),
                      JsonMember("Services", &T::Services, kOmitEmpty),
                      JsonMember("NetInfo", &T::NetInfo, kOmitEmpty),
                      JsonMember("sshHostKeys", &T::SSH_HostKeys, kOmitEmpty),
                      JsonMember("Cloud", &T::Cloud, kOmitEmpty),
                      JsonMember("Userspace", &T::Userspace, kOmitEmpty),
                      JsonMember("UserspaceRouter", &T::UserspaceRouter, kOmitEmpty)};
  }
  bool operator==(const Hostinfo&) const = default;
};

// A read-only view of a Hostinfo that may be absent (Valid() false). Fields
// are read through -> (lists and maps come as const references); AsStruct()
// is a deep copy. Copying a view copies the description.
//
// JSON: the description itself, or null when absent. Reading makes a new
// description from any member value, so null gives an empty but present one;
// reading into a view that already holds one fails with "already initialized".
class HostinfoView {
 public:
  HostinfoView() = default;
  explicit HostinfoView(Hostinfo h) : h_(std::move(h)) {}
  HostinfoView(const HostinfoView&) = default;
  HostinfoView& operator=(const HostinfoView&) = default;
  // A view moved from is left invalid (not holding an emptied description).
  HostinfoView(HostinfoView&& o) noexcept : h_(std::move(o.h_)) { o.h_.reset(); }
  HostinfoView& operator=(HostinfoView&& o) noexcept {
    if (this != &o) {
      h_ = std::move(o.h_);
      o.h_.reset();
    }
    return *this;
  }

  bool Valid() const { return h_.has_value(); }
  // The description; only for a valid view.
  const Hostinfo* operator->() const { return &*h_; }
  const Hostinfo& operator*() const { return *h_; }
  // A deep copy; an empty description for an invalid view.
  Hostinfo AsStruct() const { return h_ ? *h_ : Hostinfo{}; }

  void WriteJSON(base::JsonWriter& w) const;
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    if (h_) return d.Note(base::Error("already initialized"));
    h_.emplace();
    if (!d.IsNull(v)) Decode(d, v, *h_);
  }

  bool operator==(const HostinfoView& o) const = default;

 private:
  // Held in place: a map's peers each carry one, and a separate allocation
  // per peer costs more than the room it saves for peers without one.
  std::optional<Hostinfo> h_;
};

// ---- nodes ----

struct Node {
  NodeID ID = 0;
  StableNodeID StableID;
  std::string Name;  // full DNS name
  UserID User = 0;
  UserID Sharer = 0;  // non-zero when shared into this network by another user
  types::key::NodePublic Key;
  base::Time KeyExpiry;
  List<uint8_t> KeySignature;
  types::key::MachinePublic Machine;
  types::key::DiscoPublic DiscoKey;
  List<Prefix> Addresses;       // the node's own mesh addresses
  List<Prefix> AllowedIPs;      // everything routed to it; 0.0.0.0/0 or ::/0 offers an exit node
  List<std::string> Endpoints;  // "addr:port" candidates
  std::string ZARO;             // home relay
  HostinfoView Hostinfo;
  base::Time Created;
  List<std::string> Tags;
  List<Prefix> PrimaryRoutes;
  std::optional<base::Time> LastSeen;
  std::optional<bool> Online;  // absent: no online state reported
  bool KeepAlive = false;
  bool MachineAuthorized = false;
  List<std::string> Capabilities;
  std::string ComputedName;
  std::string ComputedNameWithHost;

  static constexpr auto JsonFields() {
    using T = Node;
    return std::tuple{JsonMember("ID", &T::ID),
                      JsonMember("StableID", &T::StableID),
                      JsonMember("Name", &T::Name),
                      JsonMember("User", &T::User),
                      JsonMember("Sharer", &T::Sharer, kOmitEmpty),
                      JsonMember("Key", &T::Key),
                      JsonMember("KeyExpiry", &T::KeyExpiry),
                      JsonMember("KeySignature", &T::KeySignature, kOmitEmpty),
                      JsonMember("Machine", &T::Machine),
                      JsonMember("DiscoKey", &T::DiscoKey),
                      JsonMember("Addresses", &T::Addresses),
                      JsonMember("AllowedIPs", &T::AllowedIPs),
                      JsonMember("Endpoints", &T::Endpoints, kOmitEmpty),
                      JsonMember("ZARO", &T::ZARO, kOmitEmpty),
                      JsonMember("Hostinfo", &T::Hostinfo),
                      JsonMember("Created", &T::Created),
                      JsonMember("Tags", &T::Tags, kOmitEmpty),
                      JsonMember("PrimaryRoutes", &T::PrimaryRoutes, kOmitEmpty),
                      JsonMember("LastSeen", &T::LastSeen, kOmitEmpty),
                      JsonMember("Online", &T::Online, kOmitEmpty),
                      JsonMember("KeepAlive", &T::KeepAlive, kOmitEmpty),
                      JsonMember("MachineAuthorized", &T::MachineAuthorized, kOmitEmpty),
                      JsonMember("Capabilities", &T::Capabilities, kOmitEmpty),
                      JsonMember("ComputedName", &T::ComputedName, kOmitEmpty),
                      JsonMember("ComputedNameWithHost", &T::ComputedNameWithHost, kOmitEmpty)};
  }
  bool operator==(const Node&) const = default;
};

struct UserProfile {
  UserID ID = 0;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  EmptyList Roles;  // always [] in JSON, ignored when read

  static constexpr auto JsonFields() {
    using T = UserProfile;
    return std::tuple{JsonMember("ID", &T::ID), JsonMember("LoginName", &T::LoginName),
                      JsonMember("DisplayName", &T::DisplayName),
                      JsonMember("ProfilePicURL", &T::ProfilePicURL),
                      JsonMember("Roles", &T::Roles)};
  }
  bool operator==(const UserProfile&) const = default;
};

// ---- relay map ----

struct ZARONode {
  std::string Name;
  int64_t RegionID = 0;
  std::string HostName;
  std::string CertName;
  std::string IPv4;
  std::string IPv6;
  int64_t STUNPort = 0;
  bool STUNOnly = false;
  int64_t ZAROPort = 0;
  bool InsecureForTests = false;
  std::string STUNTestIP;

  static constexpr auto JsonFields() {
    using T = ZARONode;
    return std::tuple{JsonMember("Name", &T::Name),
                      JsonMember("RegionID", &T::RegionID),
                      JsonMember("HostName", &T::HostName),
                      JsonMember("CertName", &T::CertName, kOmitEmpty),
                      JsonMember("IPv4", &T::IPv4, kOmitEmpty),
                      JsonMember("IPv6", &T::IPv6, kOmitEmpty),
                      JsonMember("STUNPort", &T::STUNPort, kOmitEmpty),
                      JsonMember("STUNOnly", &T::STUNOnly, kOmitEmpty),
                      JsonMember("ZAROPort", &T::ZAROPort, kOmitEmpty),
                      JsonMember("InsecureForTests", &T::InsecureForTests, kOmitEmpty),
                      JsonMember("STUNTestIP", &T::STUNTestIP, kOmitEmpty)};
  }
  bool operator==(const ZARONode&) const = default;
};

struct ZARORegion {
  int64_t RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  bool Avoid = false;
  List<ZARONode> Nodes;

  static constexpr auto JsonFields() {
    using T = ZARORegion;
    return std::tuple{JsonMember("RegionID", &T::RegionID),
                      JsonMember("RegionCode", &T::RegionCode),
                      JsonMember("RegionName", &T::RegionName),
                      JsonMember("Avoid", &T::Avoid, kOmitEmpty), JsonMember("Nodes", &T::Nodes)};
  }
  bool operator==(const ZARORegion&) const = default;
};

struct ZAROMap {
  Map<int64_t, ZARORegion> Regions;  // by region number
  bool OmitDefaultRegions = false;

  static constexpr auto JsonFields() {
    using T = ZAROMap;
    return std::tuple{JsonMember("Regions", &T::Regions),
                      JsonMember("omitDefaultRegions", &T::OmitDefaultRegions, kOmitEmpty)};
  }
  bool operator==(const ZAROMap&) const = default;
};

// ---- DNS ----

struct Resolver {
  std::string Addr;
  List<net::netaddr::Addr> BootstrapResolution;

  static constexpr auto JsonFields() {
    return std::tuple{
        JsonMember("Addr", &Resolver::Addr, kOmitEmpty),
        JsonMember("BootstrapResolution", &Resolver::BootstrapResolution, kOmitEmpty)};
  }
  bool operator==(const Resolver&) const = default;
};

struct DNSRecord {
  std::string Name;
  std::string Type;
  std::string Value;

  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("Name", &DNSRecord::Name),
                      JsonMember("Type", &DNSRecord::Type, kOmitEmpty),
                      JsonMember("Value", &DNSRecord::Value)};
  }
  bool operator==(const DNSRecord&) const = default;
};

struct DNSConfig {
  List<Resolver> Resolvers;
  Map<std::string, List<Resolver>> Routes;  // domain -> resolvers (null: the defaults)
  List<Resolver> FallbackResolvers;
  List<std::string> Domains;
  bool Proxied = false;
  List<Addr> Nameservers;
  bool PerDomain = false;
  List<std::string> CertDomains;
  List<DNSRecord> ExtraRecords;
  List<std::string> ExitNodeFilteredSet;

  static constexpr auto JsonFields() {
    using T = DNSConfig;
    return std::tuple{JsonMember("Resolvers", &T::Resolvers, kOmitEmpty),
                      JsonMember("Routes", &T::Routes, kOmitEmpty),
                      JsonMember("FallbackResolvers", &T::FallbackResolvers, kOmitEmpty),
                      JsonMember("Domains", &T::Domains, kOmitEmpty),
                      JsonMember("Proxied", &T::Proxied, kOmitEmpty),
                      JsonMember("Nameservers", &T::Nameservers, kOmitEmpty),
                      JsonMember("PerDomain", &T::PerDomain, kOmitEmpty),
                      JsonMember("CertDomains", &T::CertDomains, kOmitEmpty),
                      JsonMember("ExtraRecords", &T::ExtraRecords, kOmitEmpty),
                      JsonMember("ExitNodeFilteredSet", &T::ExitNodeFilteredSet)};
  }
  bool operator==(const DNSConfig&) const = default;
};

// ---- SSH policy ----

struct SSHPrincipal {
  StableNodeID Node;
  std::string NodeIP;
  std::string UserLogin;
  bool Any = false;
  List<std::string> PubKeys;

  static constexpr auto JsonFields() {
    using T = SSHPrincipal;
    return std::tuple{
        JsonMember("node", &T::Node, kOmitEmpty), JsonMember("nodeIP", &T::NodeIP, kOmitEmpty),
        JsonMember("userLogin", &T::UserLogin, kOmitEmpty), JsonMember("any", &T::Any, kOmitEmpty),
        JsonMember("pubKeys", &T::PubKeys, kOmitEmpty)};
  }
  bool operator==(const SSHPrincipal&) const = default;
};

struct SSHAction {
  std::string Message;
  bool Reject = false;
  bool Accept = false;
  std::chrono::nanoseconds SessionDuration{0};
  bool AllowAgentForwarding = false;
  std::string HoldAndDelegate;
  bool AllowLocalPortForwarding = false;

  static constexpr auto JsonFields() {
    using T = SSHAction;
    return std::tuple{
        JsonMember("message", &T::Message, kOmitEmpty),
        JsonMember("reject", &T::Reject, kOmitEmpty),
        JsonMember("accept", &T::Accept, kOmitEmpty),
        JsonMember("sessionDuration", &T::SessionDuration, kOmitEmpty),
        JsonMember("allowAgentForwarding", &T::AllowAgentForwarding, kOmitEmpty),
        JsonMember("holdAndDelegate", &T::HoldAndDelegate, kOmitEmpty),
        JsonMember("allowLocalPortForwarding", &T::AllowLocalPortForwarding, kOmitEmpty)};
  }
  bool operator==(const SSHAction&) const = default;
};

struct SSHRule {
  std::optional<base::Time> RuleExpires;
  List<SSHPrincipal> Principals;
  Map<std::string, std::string> SSHUsers;
  std::optional<SSHAction> Action;

  static constexpr auto JsonFields() {
    using T = SSHRule;
    return std::tuple{JsonMember("ruleExpires", &T::RuleExpires, kOmitEmpty),
                      JsonMember("principals", &T::Principals),
                      JsonMember("sshUsers", &T::SSHUsers), JsonMember("action", &T::Action)};
  }
  bool operator==(const SSHRule&) const = default;
};

struct SSHPolicy {
  List<SSHRule> Rules;

  static constexpr auto JsonFields() { return std::tuple{JsonMember("rules", &SSHPolicy::Rules)}; }
  bool operator==(const SSHPolicy&) const = default;
};

// ---- debugging switches ----

// The coordination server's debugging switches, kept as the JSON object
// received (compacted, numbers as the writer prints them); nothing here reads
// them.
struct Debug {
  std::string json;

  void WriteJSON(base::JsonWriter& w) const;
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    d.GetRawObject(v, json, [] { return std::string("controlcfg.Debug"); });
  }
  bool operator==(const Debug&) const = default;
};

// ---- packet filter ----

struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("First", &PortRange::First), JsonMember("Last", &PortRange::Last)};
  }
  bool operator==(const PortRange&) const = default;
};

struct NetPortRange {
  Prefix Net;
  PortRange Ports;

  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("Net", &NetPortRange::Net),
                      JsonMember("Ports", &NetPortRange::Ports)};
  }
  bool operator==(const NetPortRange&) const = default;
};

struct CapMatch {
  Prefix Dst;
  std::string Cap;

  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("Dst", &CapMatch::Dst), JsonMember("Cap", &CapMatch::Cap)};
  }
  bool operator==(const CapMatch&) const = default;
};

// A packet filter rule.
struct Match {
  List<uint8_t> IPProto;  // protocol numbers, one byte each (Base64 in JSON)
  List<Prefix> Srcs;
  List<NetPortRange> Dsts;
  List<CapMatch> Caps;

  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("IPProto", &Match::IPProto), JsonMember("Srcs", &Match::Srcs),
                      JsonMember("Dsts", &Match::Dsts), JsonMember("Caps", &Match::Caps)};
  }
  bool operator==(const Match&) const = default;
};

// ---- read-only views of the other records ----

// A read-only view of a record held elsewhere (which must outlive the view):
// Valid(), field access through ->, and AsStruct() for a deep copy.
template <class T>
class View {
 public:
  View() = default;
  explicit View(const T* p) : p_(p) {}
  bool Valid() const { return p_ != nullptr; }
  const T* operator->() const { return p_; }
  const T& operator*() const { return *p_; }
  T AsStruct() const { return p_ ? *p_ : T{}; }

 private:
  const T* p_ = nullptr;
};

using NodeView = View<Node>;
using UserProfileView = View<UserProfile>;
using DNSConfigView = View<DNSConfig>;
using SSHPolicyView = View<SSHPolicy>;
using ZAROMapView = View<ZAROMap>;

}  // namespace lm::controlcfg
