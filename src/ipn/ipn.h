// The node's preferences (Prefs), partial edits of them (MaskedPrefs), the
// node's identity (Persist) and the netfilter mode, with their JSON forms,
// comparison, editing and one-line text forms.
//
// A Prefs that may be absent is passed as a pointer (nullptr = absent) to the
// free functions below, which carry the absent-record rules; the members act
// on a present record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/list.h"
#include "controlcfg/controlcfg.h"
#include "net/netaddr/netaddr.h"
#include "types/key/key.h"

namespace lm::ipn {

using base::JsonMember;
using base::kOmitEmpty;

// How the daemon integrates with the host's packet filter.
enum class NetfilterMode : int32_t {
  kOff = 0,
  kNoDivert = 1,
  kOn = 2,
};
// "off", "nodivert", "on"; "???" for other values.
std::string ToString(NetfilterMode m);

// The node's identity and login. The keys are secrets: stored and compared,
// never shown (the text form shows short forms of their public keys).
struct Persist {
  static constexpr std::string_view kTypeName = "ipn.Persist";

  // The machine key held for the daemon by front ends of the older kind.
  types::key::MachinePrivate LegacyFrontendPrivateMachineKey;
  types::key::NodePrivate PrivateNodeKey;
  types::key::NodePrivate OldPrivateNodeKey;
  std::string Provider;
  std::string LoginName;

  static constexpr auto JsonFields() {
    using T = Persist;
    return std::tuple{JsonMember("PrivateMachineKey", &T::LegacyFrontendPrivateMachineKey),
                      JsonMember("PrivateNodeKey", &T::PrivateNodeKey),
                      JsonMember("OldPrivateNodeKey", &T::OldPrivateNodeKey),
                      JsonMember("Provider", &T::Provider), JsonMember("LoginName", &T::LoginName)};
  }

  Persist Clone() const { return *this; }
  // All five fields equal; the keys compared in constant time.
  bool Equals(const Persist& o) const;
  // "Persist{lm=[abcde], o=, n=[fghij] u=\"name\"}"
  std::string Pretty() const;
  std::string String() const { return Pretty(); }
  bool operator==(const Persist& o) const { return Equals(o); }
};

// Absent in, absent out; else a copy.
std::optional<Persist> Clone(const Persist* p);
// Both absent: true; one absent: false; else Persist::Equals.
bool Equals(const Persist* a, const Persist* b);

struct MaskedPrefs;

// The user's preferences for the node. Members in this order (edits and the
// text form walk it); JSON keys are the member names but "Config" for Persist.
struct Prefs {
  static constexpr std::string_view kTypeName = "ipn.Prefs";

  std::string ControlURL;  // empty: the default coordination server
  bool RouteAll = false;
  bool AllowSingleHosts = false;
  controlcfg::StableNodeID ExitNodeID;
  net::netaddr::Addr ExitNodeIP;
  bool ExitNodeAllowLANAccess = false;
  bool CorpDNS = false;
  bool RunSSH = false;
  bool WantRunning = false;
  bool LoggedOut = false;
  bool ShieldsUp = false;
  base::List<std::string> AdvertiseTags;
  std::string Hostname;
  bool NotepadURLs = false;
  bool ForceDaemon = false;
  base::List<net::netaddr::Prefix> AdvertiseRoutes;
  bool NoSNAT = false;
  ipn::NetfilterMode NetfilterMode = ipn::NetfilterMode::kOff;
  std::string OperatorUser;
  std::optional<ipn::Persist> Persist;

  static constexpr auto JsonFields() {
    using T = Prefs;
    return std::tuple{JsonMember("ControlURL", &T::ControlURL),
                      JsonMember("RouteAll", &T::RouteAll),
                      JsonMember("AllowSingleHosts", &T::AllowSingleHosts),
                      JsonMember("ExitNodeID", &T::ExitNodeID),
                      JsonMember("ExitNodeIP", &T::ExitNodeIP),
                      JsonMember("ExitNodeAllowLANAccess", &T::ExitNodeAllowLANAccess),
                      JsonMember("CorpDNS", &T::CorpDNS),
                      JsonMember("RunSSH", &T::RunSSH),
                      JsonMember("WantRunning", &T::WantRunning),
                      JsonMember("LoggedOut", &T::LoggedOut),
                      JsonMember("ShieldsUp", &T::ShieldsUp),
                      JsonMember("AdvertiseTags", &T::AdvertiseTags),
                      JsonMember("Hostname", &T::Hostname),
                      JsonMember("NotepadURLs", &T::NotepadURLs),
                      JsonMember("ForceDaemon", &T::ForceDaemon, kOmitEmpty),
                      JsonMember("AdvertiseRoutes", &T::AdvertiseRoutes),
                      JsonMember("NoSNAT", &T::NoSNAT),
                      JsonMember("NetfilterMode", &T::NetfilterMode),
                      JsonMember("OperatorUser", &T::OperatorUser, kOmitEmpty),
                      JsonMember("Config", &T::Persist)};
  }

  // A copy with its own lists and Persist.
  Prefs Clone() const { return *this; }
  // Every field equal: ExitNodeIP as an address, lists element by element,
  // Persist by Persist::Equals.
  bool Equals(const Prefs& o) const;
  // Equal to the all-empty record (a new record is not empty).
  bool IsEmpty() const;
  // For each edit flag that is set, takes the matching field of the edit.
  // Persist is never edited.
  void ApplyEdits(const MaskedPrefs& m);

  // The one-line text form for this build's operating system.
  std::string Pretty() const;
  // The one-line text form for the operating system goos ("linux", "darwin", ...).
  std::string pretty(std::string_view goos) const;
  std::string String() const { return Pretty(); }

  // The JSON form indented with one tab per level. An encoding failure ends
  // the process through the line logger's fatal path ("Prefs marshal: %v").
  std::string ToBytes() const;

  // Always the build's default coordination server URL.
  std::string ControlURLOrDefault() const;
  // The admin console for the product's own coordination servers, else the
  // coordination server URL itself.
  std::string AdminPageURL() const;
  // AdvertiseRoutes holds both 0.0.0.0/0 and ::/0.
  bool AdvertisesExitNode() const;
  // Drops every /0 route, keeping the others in order; then, when on, adds
  // 0.0.0.0/0 and ::/0.
  void SetAdvertiseExitNode(bool on);
  void ClearExitNode();
  bool ShouldSSHBeRunning() const { return WantRunning && RunSSH; }

  bool operator==(const Prefs& o) const { return Equals(o); }
};

// The starting point of decoding: RouteAll, AllowSingleHosts and CorpDNS true,
// NetfilterMode on, everything else empty (WantRunning false).
Prefs NewPrefs();

// A partial edit: a Prefs and one flag per editable field (the field's name
// with "Set"). In JSON the Prefs members come first, inline, then the flags
// that are set.
struct MaskedPrefs {
  static constexpr std::string_view kTypeName = "ipn.MaskedPrefs";

  ipn::Prefs Prefs;
  bool ControlURLSet = false;
  bool RouteAllSet = false;
  bool AllowSingleHostsSet = false;
  bool ExitNodeIDSet = false;
  bool ExitNodeIPSet = false;
  bool ExitNodeAllowLANAccessSet = false;
  bool CorpDNSSet = false;
  bool RunSSHSet = false;
  bool WantRunningSet = false;
  bool LoggedOutSet = false;
  bool ShieldsUpSet = false;
  bool AdvertiseTagsSet = false;
  bool HostnameSet = false;
  bool NotepadURLsSet = false;
  bool ForceDaemonSet = false;
  bool AdvertiseRoutesSet = false;
  bool NoSNATSet = false;
  bool NetfilterModeSet = false;
  bool OperatorUserSet = false;

  static constexpr auto JsonFields() {
    using T = MaskedPrefs;
    return std::tuple{
        base::JsonEmbed(&T::Prefs),
        JsonMember("ControlURLSet", &T::ControlURLSet, kOmitEmpty),
        JsonMember("RouteAllSet", &T::RouteAllSet, kOmitEmpty),
        JsonMember("AllowSingleHostsSet", &T::AllowSingleHostsSet, kOmitEmpty),
        JsonMember("ExitNodeIDSet", &T::ExitNodeIDSet, kOmitEmpty),
        JsonMember("ExitNodeIPSet", &T::ExitNodeIPSet, kOmitEmpty),
        JsonMember("ExitNodeAllowLANAccessSet", &T::ExitNodeAllowLANAccessSet, kOmitEmpty),
        JsonMember("CorpDNSSet", &T::CorpDNSSet, kOmitEmpty),
        JsonMember("RunSSHSet", &T::RunSSHSet, kOmitEmpty),
        JsonMember("WantRunningSet", &T::WantRunningSet, kOmitEmpty),
        JsonMember("LoggedOutSet", &T::LoggedOutSet, kOmitEmpty),
        JsonMember("ShieldsUpSet", &T::ShieldsUpSet, kOmitEmpty),
        JsonMember("AdvertiseTagsSet", &T::AdvertiseTagsSet, kOmitEmpty),
        JsonMember("HostnameSet", &T::HostnameSet, kOmitEmpty),
        JsonMember("NotepadURLsSet", &T::NotepadURLsSet, kOmitEmpty),
        JsonMember("ForceDaemonSet", &T::ForceDaemonSet, kOmitEmpty),
        JsonMember("AdvertiseRoutesSet", &T::AdvertiseRoutesSet, kOmitEmpty),
        JsonMember("NoSNATSet", &T::NoSNATSet, kOmitEmpty),
        JsonMember("NetfilterModeSet", &T::NetfilterModeSet, kOmitEmpty),
        JsonMember("OperatorUserSet", &T::OperatorUserSet, kOmitEmpty)};
  }

  // "MaskedPrefs{WantRunning=true Hostname=\"x\"}": each set flag's field, in
  // field order (texts and lists of texts quoted).
  std::string Pretty() const;
  std::string String() const { return Pretty(); }
  bool operator==(const MaskedPrefs&) const = default;
};

// ---- the absent-record forms ----

std::optional<Prefs> Clone(const Prefs* p);
// Both absent: true; one absent: false; else Prefs::Equals.
bool Equals(const Prefs* a, const Prefs* b);
// Absent or all empty.
bool IsEmpty(const Prefs* p);
// Editing an absent record is a programming error ("can't edit nil Prefs").
void ApplyEdits(Prefs* p, const MaskedPrefs& m);
bool AdvertisesExitNode(const Prefs* p);
// Does nothing on an absent record.
void SetAdvertiseExitNode(Prefs* p, bool on);
// "MaskedPrefs{<nil>}" for an absent edit.
std::string Pretty(const MaskedPrefs* m);

// Decodes preferences: an empty input gives a new record; a bare Persist
// object with a Provider or LoginName (the older format) gives a new record
// carrying it; otherwise the JSON is decoded on top of a new record. A
// decoding failure is logged through the process-wide line logger ("Prefs
// parse: %v", never the input) and returned with the partly decoded record.
std::pair<Prefs, base::Error> PrefsFromBytes(std::string_view b);

}  // namespace lm::ipn

// The message protocol with the daemon: frames, Command, Notify, State,
// BackendClient.
#include "ipn/backend.h"  // IWYU pragma: export
