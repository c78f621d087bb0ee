/*
 * Implements the preference, edit and identity records declared in the header: comparison,
 * copying, text forms, JSON encoding and decoding. Applying edits and printing edits both walk a
 * compile-time table that pairs each Prefs field with its MaskedPrefs flag by position. Static
 * assertions check that pairing, so a new field must be added to both JsonFields lists at the same
 * place. The free functions taking pointers wrap the members with the absent-record rules.
 */
#include "ipn/ipn.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "base/fmt.h"
#include "base/json_read.h"
#include "buildcfg.h"
#include "types/logger/logger.h"

namespace lm::ipn {

using base::Error;
using base::Sprintf;
using net::netaddr::Prefix;

namespace {

// Writes msg to standard error and aborts; here it is used when an absent record is edited.
[[noreturn]] void Panic(std::string_view msg) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::abort();
}

}  // namespace

// ---- netfilter mode ----

std::string ToString(NetfilterMode m) {
  switch (m) {
    case NetfilterMode::kOff:
      return "off";
    case NetfilterMode::kNoDivert:
      return "nodivert";
    case NetfilterMode::kOn:
      return "on";
  }
  // Reached for values outside the three enumerators, for example a NetfilterMode cast from 7.
  return "???";
}

// ---- Persist ----

bool Persist::Equals(const Persist& o) const {
  // Evaluate every comparison so that the time does not depend on which differs.
  bool keys = LegacyFrontendPrivateMachineKey.Equal(o.LegacyFrontendPrivateMachineKey);
  keys &= PrivateNodeKey.Equal(o.PrivateNodeKey);
  keys &= OldPrivateNodeKey.Equal(o.OldPrivateNodeKey);
  return keys && Provider == o.Provider && LoginName == o.LoginName;
}

namespace {
template <class Private>
std::string ShortPublic(const Private& k) {
  // A zero key yields an empty text rather than a public key derived from it, so Pretty prints for
  // example "o=" for an unset old node key.
  return k.IsZero() ? std::string() : k.Public().ShortString();
}
}  // namespace

std::string Persist::Pretty() const {
  return Sprintf("Persist{lm=%v, o=%v, n=%v u=%#v}", ShortPublic(LegacyFrontendPrivateMachineKey),
                 ShortPublic(OldPrivateNodeKey), ShortPublic(PrivateNodeKey), LoginName);
}

std::optional<Persist> Clone(const Persist* p) {
  if (!p) return std::nullopt;
  return p->Clone();
}

bool Equals(const Persist* a, const Persist* b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

// ---- the edit table ----

namespace {

// Field k of Prefs (k < 19) pairs with member k+1 of MaskedPrefs (member 0
// is the embedded Prefs); the flag's key is the field's key and "Set".
constexpr size_t kEditable = 19;
// Prefs holds the 19 editable fields plus Persist, and MaskedPrefs holds the embedded Prefs plus
// 19 flags, so each tuple holds 20 entries.
static_assert(std::tuple_size_v<decltype(Prefs::JsonFields())> == kEditable + 1);
static_assert(std::tuple_size_v<decltype(MaskedPrefs::JsonFields())> == kEditable + 1);

template <size_t I>
constexpr bool FlagMatchesField() {
  constexpr auto field = std::get<I>(Prefs::JsonFields());
  constexpr auto flag = std::get<I + 1>(MaskedPrefs::JsonFields());
  // Example: the field "RouteAll" (8 characters) needs the flag "RouteAllSet" (11 = 8 + 3), whose
  // first 8 characters are the field key and whose rest is "Set".
  return flag.key.size() == field.key.size() + 3 &&
         flag.key.substr(0, field.key.size()) == field.key &&
         flag.key.substr(field.key.size()) == "Set";
}

template <size_t... I>
constexpr bool AllFlagsMatch(std::index_sequence<I...>) {
  // The fold over && makes a mismatch at any index fail the static_assert below.
  return (FlagMatchesField<I>() && ...);
}
static_assert(AllFlagsMatch(std::make_index_sequence<kEditable>{}),
              "MaskedPrefs flags must follow the Prefs fields, named field + \"Set\"");

// Calls fn(field key, flag value, member pointer of the field) for each editable field.
template <class Fn, size_t... I>
void ForEachEdit(const MaskedPrefs& m, Fn&& fn, std::index_sequence<I...>) {
  // The comma fold calls fn in index order, so callers see the fields in declaration order; index
  // I+1 skips the embedded Prefs at entry 0 of the flag table.
  static constexpr auto kFields = Prefs::JsonFields();
  static constexpr auto kFlags = MaskedPrefs::JsonFields();
  (fn(std::get<I>(kFields).key, m.*(std::get<I + 1>(kFlags).member), std::get<I>(kFields).member),
   ...);
}

template <class T>
struct IsTextList : std::false_type {};
template <>
struct IsTextList<base::List<std::string>> : std::true_type {};

}  // namespace

// ---- Prefs ----

Prefs NewPrefs() {
  Prefs p;
  p.RouteAll = true;
  p.AllowSingleHosts = true;
  p.CorpDNS = true;
  p.WantRunning = false;
  p.NetfilterMode = NetfilterMode::kOn;
  return p;
}

bool Prefs::Equals(const Prefs& o) const {
  auto same_list = [](const auto& a, const auto& b) { return a.vec() == b.vec(); };
  // Turns the optional Persist into nullable pointers so the absent-record Equals handles one or
  // both being missing.
  const ipn::Persist* pa = Persist ? &*Persist : nullptr;
  const ipn::Persist* pb = o.Persist ? &*o.Persist : nullptr;
  return ControlURL == o.ControlURL && RouteAll == o.RouteAll &&
         AllowSingleHosts == o.AllowSingleHosts && ExitNodeID == o.ExitNodeID &&
         ExitNodeIP == o.ExitNodeIP && ExitNodeAllowLANAccess == o.ExitNodeAllowLANAccess &&
         CorpDNS == o.CorpDNS && RunSSH == o.RunSSH && WantRunning == o.WantRunning &&
         LoggedOut == o.LoggedOut && ShieldsUp == o.ShieldsUp &&
         same_list(AdvertiseTags, o.AdvertiseTags) && Hostname == o.Hostname &&
         NotepadURLs == o.NotepadURLs && ForceDaemon == o.ForceDaemon &&
         same_list(AdvertiseRoutes, o.AdvertiseRoutes) && NoSNAT == o.NoSNAT &&
         NetfilterMode == o.NetfilterMode && OperatorUser == o.OperatorUser && ipn::Equals(pa, pb);
}

bool Prefs::IsEmpty() const {
  // Compares with a default-constructed Prefs, not NewPrefs, so a NewPrefs record, with RouteAll
  // true, is not empty.
  return Equals(Prefs{});
}

void Prefs::ApplyEdits(const MaskedPrefs& m) {
  ForEachEdit(
      m,
      [&](std::string_view, bool set, auto member) {
        // member is a pointer to a Prefs member, so the same pointer reads the edit's Prefs and
        // writes this record; Persist sits at index 19, past kEditable, and is never visited.
        if (set) this->*member = m.Prefs.*member;
      },
      std::make_index_sequence<kEditable>{});
}

std::string Prefs::Pretty() const {
  return pretty(buildcfg::kOSName);
}

std::string Prefs::pretty(std::string_view goos) const {
  std::string s = "Prefs{";
  s += Sprintf("ra=%v ", RouteAll);
  // For most flags only a departure from the usual default is printed; ra, dns and want always
  // appear.
  if (!AllowSingleHosts) s += "mesh=false ";
  s += Sprintf("dns=%v want=%v ", CorpDNS, WantRunning);
  if (RunSSH) s += "ssh=true ";
  if (LoggedOut) s += "loggedout=true ";
  if (ForceDaemon) s += "server=true ";
  if (NotepadURLs) s += "notepad=true ";
  if (ShieldsUp) s += "shields=true ";
  // A valid ExitNodeIP wins over ExitNodeID; with neither set, no exit= entry is written.
  if (ExitNodeIP.IsValid()) {
    s += Sprintf("exit=%v lan=%t ", ExitNodeIP, ExitNodeAllowLANAccess);
  } else if (!ExitNodeID.empty()) {
    s += Sprintf("exit=%v lan=%t ", ExitNodeID, ExitNodeAllowLANAccess);
  }
  // On linux the routes always show, even as an empty list; elsewhere they show only when some are
  // advertised. snat shows when routes are advertised or NoSNAT is set, and it prints the negation
  // of NoSNAT.
  if (!AdvertiseRoutes.empty() || goos == "linux") s += Sprintf("routes=%v ", AdvertiseRoutes);
  if (!AdvertiseRoutes.empty() || NoSNAT) s += Sprintf("snat=%v ", !NoSNAT);
  if (!AdvertiseTags.empty()) {
    std::string tags;
    for (const auto& t : AdvertiseTags) {
      // Joins the tags with commas, so ["tag:a","tag:b"] becomes tags=tag:a,tag:b.
      if (!tags.empty()) tags += ",";
      tags += t;
    }
    s += Sprintf("tags=%s ", tags);
  }
  if (goos == "linux") s += Sprintf("nf=%v ", NetfilterMode);
  // Both an empty URL and the build's default URL are left out.
  if (!ControlURL.empty() && ControlURL != buildcfg::kDefaultControlURL) {
    s += Sprintf("url=%q ", ControlURL);
  }
  if (!Hostname.empty()) s += Sprintf("host=%q ", Hostname);
  if (!OperatorUser.empty()) s += Sprintf("op=%q ", OperatorUser);
  if (Persist)
    s += Persist->Pretty();
  else
    s += "Persist=nil";
  s += "}";
  return s;
}

std::string Prefs::ToBytes() const {
  base::JsonOptions opts;
  opts.indent = "\t";
  auto r = base::Marshal(*this, opts);
  if (!r.ok()) {
    // Fatalf ends the process, so value() below runs only when marshalling succeeded.
    types::logger::Std().Fatalf("Prefs marshal: %v\n", r.error());
  }
  return std::move(r).value();
}

std::string Prefs::ControlURLOrDefault() const {
  return std::string(buildcfg::kDefaultControlURL);
}

std::string Prefs::AdminPageURL() const {
  std::string url = ControlURLOrDefault();
  // An exact text match against any known server URL gives the admin console; any other URL passes
  // through unchanged.
  for (std::string_view known : buildcfg::kKnownControlURLs) {
    if (url == known) return std::string(buildcfg::kAdminURL);
  }
  return url;
}

namespace {
// Namespace-scope constants that each advertised route is compared against.
const Prefix kAllV4 = Prefix::MustParse("0.0.0.0/0");
const Prefix kAllV6 = Prefix::MustParse("::/0");
}  // namespace

bool Prefs::AdvertisesExitNode() const {
  bool v4 = false, v6 = false;
  for (const auto& p : AdvertiseRoutes) {
    v4 |= p == kAllV4;
    v6 |= p == kAllV6;
  }
  return v4 && v6;
}

void Prefs::SetAdvertiseExitNode(bool on) {
  base::List<Prefix> kept;
  // MarkMade keeps a made list from turning nil when every route is dropped and on is false.
  if (!AdvertiseRoutes.IsNil()) kept.MarkMade();
  for (const auto& p : AdvertiseRoutes) {
    if (p.Bits() != 0) kept.push_back(p);
  }
  if (on) {
    kept.push_back(kAllV4);
    kept.push_back(kAllV6);
  }
  AdvertiseRoutes = std::move(kept);
}

void Prefs::ClearExitNode() {
  ExitNodeID.clear();
  ExitNodeIP = net::netaddr::Addr();
}

// ---- MaskedPrefs ----

std::string MaskedPrefs::Pretty() const {
  std::string s = "MaskedPrefs{";
  bool first = true;
  ForEachEdit(
      *this,
      [&](std::string_view name, bool set, auto member) {
        // An unset flag adds nothing; first keeps a single space between entries and none after
        // the opening brace.
        if (!set) return;
        if (!first) s += " ";
        first = false;
        const auto& v = Prefs.*member;
        using V = std::remove_cvref_t<decltype(v)>;
        // Chosen at compile time for each field type: texts and text lists are quoted, while
        // booleans, addresses, routes and the mode print with %v.
        if constexpr (std::is_same_v<V, std::string> || IsTextList<V>::value) {
          s += Sprintf("%s=%q", name, v);
        } else {
          s += Sprintf("%s=%v", name, v);
        }
      },
      std::make_index_sequence<kEditable>{});
  s += "}";
  return s;
}

// ---- the absent-record forms ----

std::optional<Prefs> Clone(const Prefs* p) {
  if (!p) return std::nullopt;
  return p->Clone();
}

bool Equals(const Prefs* a, const Prefs* b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

bool IsEmpty(const Prefs* p) {
  return !p || p->IsEmpty();
}

void ApplyEdits(Prefs* p, const MaskedPrefs& m) {
  if (!p) Panic("can't edit nil Prefs");
  p->ApplyEdits(m);
}

bool AdvertisesExitNode(const Prefs* p) {
  return p && p->AdvertisesExitNode();
}

void SetAdvertiseExitNode(Prefs* p, bool on) {
  if (p) p->SetAdvertiseExitNode(on);
}

std::string Pretty(const MaskedPrefs* m) {
  return m ? m->Pretty() : "MaskedPrefs{<nil>}";
}

// ---- decoding ----

std::pair<Prefs, Error> PrefsFromBytes(std::string_view b) {
  // Starting from NewPrefs means that keys missing from the JSON keep its defaults, and an empty
  // input returns those defaults with no error.
  Prefs p = NewPrefs();
  if (b.empty()) return {std::move(p), Error()};
  base::JsonParser parser;
  ipn::Persist persist;
  // First tries the input as a bare Persist. A successful decode that yields a Provider or
  // LoginName marks the older format, while a Prefs object carries its identity under Config and
  // so leaves both of them empty.
  if (!base::Unmarshal(b, persist, &parser) &&
      (!persist.Provider.empty() || !persist.LoginName.empty())) {
    // A bare identity record of the older format.
    p.Persist = std::move(persist);
    return {std::move(p), Error()};
  }
  // The same parser is reused for this second pass over the input.
  Error err = base::Unmarshal(b, p, &parser);
  if (err) types::logger::Std().Printf("Prefs parse: %v", err);
  return {std::move(p), err};
}

}  // namespace lm::ipn
