/*
 * Defines IP address, prefix and address-with-port values, with parsing, text formatting, text and
 * JSON marshaling and ordering. An Addr holds 16 bytes, a bit length of 32 or 128, and an interned
 * zone pointer; IPv4 addresses are stored in IPv4-mapped byte layout and differ from mapped IPv6
 * only by that bit length. Parse runs ParseParts, which picks ParseV4 or ParseV6 and yields two
 * 64-bit halves, then SetParts writes the bytes. A Prefix keeps a zone-free Addr and its length
 * plus one, and AddrPort pairs an Addr with a port; both reuse Addr's parser and formatter.
 */
#include "net/netaddr/netaddr.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/fmt.h"
#include "base/json.h"

namespace lm::net::netaddr {

using base::Errorf;
using base::Result;

namespace {

// Zones are few and long-lived; each distinct text is kept once.
const std::string* InternZone(std::string_view zone) {
  // No zone is a null pointer, never an interned empty string; returned pointers stay valid
  // because set nodes do not move and nothing is erased.
  if (zone.empty()) return nullptr;
  static std::mutex mu;
  static std::set<std::string, std::less<>> zones;
  std::lock_guard<std::mutex> lock(mu);
  auto it = zones.find(zone);
  if (it == zones.end()) it = zones.emplace(zone).first;
  return &*it;
}

// Ten zero bytes then two 0xff bytes: the layout of an IPv4-mapped IPv6 address.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Maps each byte to its hex digit value, or -1 for any non-hex byte.
constexpr std::array<int8_t, 256> kHexVal = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

int HexVal(char c) {
  return kHexVal[static_cast<unsigned char>(c)];
}

// Parsers below return nullptr on success, else the reason. They build their
// result in integers and store it once: bytes stored one by one and then read
// back as a whole stall the processor.

// Dotted decimal as it usually comes (four fields of one to three digits,
// no leading zeros, none above 255), with fewer tests than ParseV4; false for
// anything else.
bool ParseUsualV4(std::string_view s, uint32_t& out) {
  // The digit lambda only inspects *p; the caller advances. For "1234" the first field stops at
  // 123 and the missing dot fails, so ParseV4 can give the reason.
  const char* p = s.data();
  const char* end = p + s.size();
  auto digit = [&](uint32_t& d) {
    if (p == end) return false;
    // Unsigned subtraction wraps bytes below '0' to huge values, so the single test d <= 9 rejects
    // both sides.
    d = static_cast<unsigned char>(*p) - uint32_t{'0'};
    return d <= 9;
  };
  uint32_t ip = 0;
  for (int field = 0; field < 4; field++) {
    if (field > 0 && (p == end || *p++ != '.')) return false;
    uint32_t v, d;
    if (!digit(v)) return false;
    p++;
    if (digit(d)) {
      // A zero first digit followed by another digit is a leading zero, such as "01".
      if (v == 0) return false;
      v = v * 10 + d;
      p++;
      if (digit(d)) {
        v = v * 10 + d;
        p++;
        if (v > 255) return false;
      }
    }
    ip = ip << 8 | v;
  }
  if (p != end) return false;
  out = ip;
  return true;
}

// Dotted decimal, as a 32-bit number (the first byte most significant).
const char* ParseV4(std::string_view s, uint32_t& out) {
  // The fast path covers well-formed text; this slower loop mainly exists to name the fault.
  if (ParseUsualV4(s, out)) return nullptr;
  uint32_t ip = 0;
  int field = 0;
  uint32_t val = 0;
  int digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // digits == 1 with val == 0 means the field so far is a lone "0", so "0" is accepted but
      // "05" is not.
      if (digits == 1 && val == 0) return "IPv4 field has octet with leading zero";
      val = val * 10 + static_cast<uint32_t>(c - '0');
      digits++;
      if (val > 255) return "IPv4 field has value >255";
    } else if (c == '.') {
      if (digits == 0) return "IPv4 field must have at least one digit";
      // A dot after the fourth field means more than four fields.
      if (field == 3) return "IPv4 address too long";
      ip = ip << 8 | val;
      field++;
      val = 0;
      digits = 0;
    } else {
      return "unexpected character";
    }
  }
  if (digits == 0) return "IPv4 field must have at least one digit";
  if (field != 3) return "IPv4 address too short";
  out = ip << 8 | val;
  return nullptr;
}

// The colon form (with an optional embedded IPv4 tail), without a zone, as
// two 64-bit halves (the first byte most significant).
const char* ParseV6(std::string_view s, uint64_t& hi, uint64_t& lo) {
  // The fields before "::" and those after it, each as one number (in an
  // array they would be stored piecemeal and read back as a whole, which
  // stalls).
  __extension__ using U128 = unsigned __int128;
  // Each field is shifted into head until "::" is seen, then into tail.
  U128 head = 0, tail = 0;
  int ellipsis = -1;  // the byte offset of "::"
  int i = 0;          // bytes read so far
  auto add = [&](uint32_t value, int bits) {
    U128& to = ellipsis < 0 ? head : tail;
    to = to << bits | value;
  };
  // A leading "::" is handled before the loop, which expects a field first; "::" alone is the
  // all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      hi = lo = 0;
      return nullptr;
    }
  }
  // i counts bytes: two per hex field, four for an IPv4 tail.
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int h = HexVal(s[off]);
      if (h < 0) break;
      // Rejected before accumulating, so acc never exceeds 16 bits.
      if (off >= 4) return "each colon-separated field must have at most 4 hex digits";
      acc = acc * 16 + static_cast<uint32_t>(h);
    }
    // A dot after the hex digits means those digits began an IPv4 tail, so ParseV4 parses again
    // from the field's start.
    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail: it must take the last four bytes.
      if (ellipsis < 0 && i != 12) {
        return "embedded IPv4 address must replace the final 2 fields of the address";
      }
      if (i + 4 > 16)
        return "too many hex fields to fit an embedded IPv4 at the end of the address";
      uint32_t v4;
      if (const char* why = ParseV4(s, v4)) return why;
      add(v4, 32);
      s = {};
      i += 4;
      break;
    }
    if (off == 0) return "each colon-separated field must have at least one digit";
    add(acc, 16);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character, want colon";
    // A lone trailing colon, as in "1:", is an error, while a trailing "::" ends the address.
    if (s.size() == 1) return "colon must be followed by more characters";
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      // Records how many bytes precede "::"; a second "::" was refused just above.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return "trailing garbage after address";
  U128 ip = head;
  if (i < 16) {
    if (ellipsis < 0) return "address string too short";
    // The fields before "::" go to the top, those after it to the bottom;
    // zeros fill the gap.
    ip = (ellipsis == 0 ? 0 : head << (8 * (16 - ellipsis))) | tail;
  } else if (ellipsis >= 0) {
    // Sixteen bytes plus "::" leaves nothing for the zeros, as in "1:2:3:4:5:6:7::8".
    return "the :: must expand to at least one field of zeros";
  }
  hi = static_cast<uint64_t>(ip >> 64);
  lo = static_cast<uint64_t>(ip);
  return nullptr;
}

// Writes v in decimal at p; returns the end.
char* DecimalTo(char* p, unsigned v) {
  // Ten bytes hold the largest 32-bit unsigned value.
  return std::to_chars(p, p + 10, v).ptr;
}

void AppendDecimal(std::string& out, unsigned v) {
  char buf[12];
  out.append(buf, DecimalTo(buf, v));
}

// Dotted decimal (at most 15 bytes) at p; returns the end.
char* V4To(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i) *p++ = '.';
    p = DecimalTo(p, b[i]);
  }
  return p;
}

}  // namespace

// ---- Addr ----

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  // Bytes are stored mapped, so Unmap later only has to change bits_.
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

// Lets Prefix::UnmarshalText parse an address without building an Addr first.
struct Addr::Parts {
  uint64_t hi = 0, lo = 0;  // the 16 bytes, first byte most significant
  uint8_t bits = 0;
  std::string_view zone;
};

const char* Addr::ParseParts(std::string_view s, Parts& out) {
  // The first '.' or ':' decides the family, so "fe80::1%eth0" is IPv6; a '%' before either, or
  // neither at all, is an error.
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '.') {
      uint32_t v4;
      if (const char* why = ParseV4(s, v4)) return why;
      out.hi = 0;
      // The IPv4 value sits after 0xffff in the low half, matching the mapped layout.
      out.lo = uint64_t{0xffff} << 32 | v4;
      out.bits = 32;
      out.zone = {};
      return nullptr;
    }
    if (c == ':') {
      std::string_view body = s, zone;
      // The zone is everything after the first '%'; it is checked only for being non-empty.
      if (size_t pct = s.find('%'); pct != std::string_view::npos) {
        body = s.substr(0, pct);
        zone = s.substr(pct + 1);
        if (zone.empty()) return "zone must be a non-empty string";
      }
      if (const char* why = ParseV6(body, out.hi, out.lo)) return why;
      out.bits = 128;
      out.zone = zone;
      return nullptr;
    }
    if (c == '%') return "missing IPv6 address";
  }
  return "unable to parse IP";
}

void Addr::SetParts(const Parts& p) {
  uint64_t hi = p.hi, lo = p.lo;
  // hi and lo are numbers with the first byte most significant; swapping on little-endian hosts
  // makes memcpy store that byte first.
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  std::memcpy(b_.data(), &hi, sizeof hi);
  std::memcpy(b_.data() + 8, &lo, sizeof lo);
  bits_ = p.bits;
  zone_ = p.zone.empty() ? nullptr : InternZone(p.zone);
}

Result<Addr> Addr::Parse(std::string_view s) {
  Parts p;
  if (const char* why = ParseParts(s, p)) return Errorf("ParseAddr(%q): %s", s, why);
  Addr a;
  a.SetParts(p);
  return a;
}

Addr Addr::MustParse(std::string_view s) {
  auto a = Parse(s);
  if (!a.ok()) {
    std::fprintf(stderr, "panic: %s\n", a.error().Text().c_str());
    std::abort();
  }
  return *a;
}

bool Addr::Is4In6() const {
  // Mapped bytes alone are not enough, because an IPv4 Addr holds the same bytes; the Is6 test
  // tells them apart.
  return Is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin());
}

std::string_view Addr::Zone() const {
  return zone_ ? std::string_view(*zone_) : std::string_view();
}

Addr Addr::WithZone(std::string_view zone) const {
  // A non-IPv6 address is returned unchanged; an empty zone clears it, since InternZone returns
  // null.
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = InternZone(zone);
  return a;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a = *this;
  a.bits_ = 32;
  a.zone_ = nullptr;
  return a;
}

Result<Prefix> Addr::PrefixOf(int bits) const {
  if (bits < 0) return Errorf("negative Prefix bits");
  // An invalid address gives the zero Prefix with no error, but a negative length is refused
  // first.
  if (!IsValid()) return Prefix();
  if (bits > BitLen()) return Errorf("prefix length %d too large for IPv%d", bits, Is4() ? 4 : 6);
  return Prefix::From(*this, bits).Masked();
}

char* Addr::FormatTo(char* p) const {
  if (Is4()) return V4To(p, b_.data() + 12);
  if (Is4In6()) {
    std::memcpy(p, "::ffff:", 7);
    return V4To(p + 7, b_.data() + 12);
  }
  // The longest run of two or more zero fields (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && b_[2 * j] == 0 && b_[2 * j + 1] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j > i ? j : i + 1;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      // Skips the run; the next field gets no separating colon because "::" already supplies it.
      i += best_len - 1;
      continue;
    }
    // With no run best is -1, so best + best_len is -1 and every field after the first gets a
    // colon.
    if (i > 0 && i != best + best_len) *p++ = ':';
    unsigned v = unsigned(b_[2 * i]) << 8 | b_[2 * i + 1];
    int digits = v >= 0x1000 ? 4 : v >= 0x100 ? 3 : v >= 0x10 ? 2 : 1;  // no leading zeros
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 0xF];
  }
  return p;
}

void Addr::AppendTo(std::string& out) const {
  char buf[kMaxText];
  out.append(buf, FormatTo(buf));
  if (zone_) {
    out.push_back('%');
    out.append(*zone_);
  }
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  AppendTo(out);
  return out;
}

// An invalid address marshals to empty text, which UnmarshalText turns back into the zero Addr.
std::string Addr::MarshalText() const {
  return IsValid() ? String() : std::string();
}

base::Error Addr::UnmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = Addr();
    return base::Error();
  }
  Parts p;
  if (const char* why = ParseParts(s, p)) return Errorf("ParseAddr(%q): %s", s, why);
  SetParts(p);
  return base::Error();
}

void Addr::WriteJSON(base::JsonWriter& w) const {
  // Zoneless text holds only hex digits, dots and colons, so it takes the plain-string path; an
  // invalid address writes an empty string.
  if (zone_) return w.String(String());  // a zone may hold any text
  char buf[kMaxText];
  w.PlainString(std::string_view(buf, IsValid() ? FormatTo(buf) : buf));
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  // Bit length comes first, so every IPv4 address sorts before every IPv6 one, a mapped form
  // included; then bytes, then zone text.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return Zone().compare(o.Zone()) <=> 0;
}

// ---- Prefix ----

Prefix Prefix::From(Addr ip, int bits) {
  Prefix p;
  // Out-of-range input yields the zero Prefix silently, unlike Parse, which names the fault.
  if (!ip.IsValid() || bits < 0 || bits > ip.BitLen()) return p;
  p.ip_ = ip.WithZone("");
  p.bits_plus_one_ = static_cast<int16_t>(bits + 1);
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) { return Errorf("ParsePrefix(%q): %s", s, why); };
  // rfind takes the last slash, so any earlier slash stays in the address text and fails there.
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = Addr::Parse(s.substr(0, slash));
  if (!ip.ok()) return fail(ip.error().Text());
  if (!ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(slash + 1);
  auto bad_bits = [&] { return fail(base::Sprintf("bad bits after slash: %q", bits_text)); };
  // The length must be non-empty and, when longer than one character, start with 1 to 9: "/0"
  // passes, "/08" and "/-1" fail.
  if (bits_text.empty() || (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9'))) {
    return bad_bits();
  }
  int bits = 0;
  auto r = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (r.ec != std::errc() || r.ptr != bits_text.data() + bits_text.size()) return bad_bits();
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  return From(*ip, bits);
}

Prefix Prefix::MustParse(std::string_view s) {
  auto p = Parse(s);
  if (!p.ok()) {
    std::fprintf(stderr, "panic: %s\n", p.error().Text().c_str());
    std::abort();
  }
  return *p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b = ip_.As16();
  int bits = Bits() + (ip_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; i++) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    // A partial byte keeps its top bits: keep=4 masks with 0xF0.
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  Addr masked = Addr::From16(b);
  if (ip_.Is4()) masked = masked.Unmap();
  return From(masked, Bits());
}

bool Prefix::Contains(Addr a) const {
  // Families must match, so an IPv4 prefix never contains the mapped IPv6 form, and any zoned
  // address is never contained.
  if (!IsValid() || !a.IsValid() || a.BitLen() != ip_.BitLen() || !a.Zone().empty()) return false;
  // Both sides are masked to the prefix length and compared.
  return From(a, Bits()).Masked().ip_ == Masked().ip_;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = ip_.String();
  out.push_back('/');
  AppendDecimal(out, static_cast<unsigned>(Bits()));
  return out;
}

std::string Prefix::MarshalText() const {
  return IsValid() ? String() : std::string();
}

base::Error Prefix::UnmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = Prefix();
    return base::Error();
  }
  // The usual well-formed text without building a result; anything odd goes
  // through Parse for its error text.
  if (size_t slash = s.rfind('/');
      slash != std::string_view::npos && slash + 1 < s.size() && s.size() - slash <= 4) {
    std::string_view bits_text = s.substr(slash + 1);
    int bits = 0;
    bool ok = bits_text[0] != '0' || bits_text.size() == 1;
    for (char c : bits_text) {
      ok &= c >= '0' && c <= '9';
      // Non-digits still feed bits here, but ok is then false and the value is discarded.
      bits = bits * 10 + (c - '0');
    }
    Addr::Parts ip;
    // ParseParts returns null on success, hence the negation; like Parse, the address keeps its
    // host bits.
    if (ok && !Addr::ParseParts(s.substr(0, slash), ip) && ip.zone.empty() && bits <= ip.bits) {
      ip_.SetParts(ip);
      bits_plus_one_ = static_cast<int16_t>(bits + 1);
      return base::Error();
    }
  }
  auto p = Parse(s);
  if (!p.ok()) return p.error();
  *this = *p;
  return base::Error();
}

void Prefix::WriteJSON(base::JsonWriter& w) const {
  // The address of a prefix never has a zone.
  char buf[Addr::kMaxText + 4];
  char* end = buf;
  if (IsValid()) {
    end = ip_.FormatTo(buf);
    *end++ = '/';
    end = DecimalTo(end, static_cast<unsigned>(Bits()));
  }
  // An invalid prefix writes an empty string.
  w.PlainString(std::string_view(buf, static_cast<size_t>(end - buf)));
}

std::strong_ordering Prefix::operator<=>(const Prefix& o) const {
  if (auto c = ip_ <=> o.ip_; c != 0) return c;
  return bits_plus_one_ <=> o.bits_plus_one_;
}

// ---- AddrPort ----

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) { return Errorf("invalid AddrPort %q: %s", s, why); };
  // The last colon splits off the port, so IPv6 colons stay in the host, as in "[::1]:80".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port");
  std::string_view host = s.substr(0, colon), port_text = s.substr(colon + 1);
  // Brackets are stripped only when they open and close the host text.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  uint32_t port = 0;
  auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("bad port");
  }
  auto ip = Addr::Parse(host);
  if (!ip.ok()) return fail(ip.error().Text());
  // IPv6 must be bracketed and IPv4 must not be; either mismatch fails.
  if (ip->Is6() != bracketed) {
    return fail(bracketed ? "square brackets only around an IPv6 address"
                          : "an IPv6 address needs square brackets");
  }
  return AddrPort(*ip, static_cast<uint16_t>(port));
}

std::string AddrPort::String() const {
  if (!IsValid()) return "invalid AddrPort";
  std::string out;
  // Brackets wrap the whole address text, zone included, since String appends the zone.
  if (ip_.Is6()) out.push_back('[');
  out.append(ip_.String());
  if (ip_.Is6()) out.push_back(']');
  out.push_back(':');
  AppendDecimal(out, port_);
  return out;
}

std::string AddrPort::MarshalText() const {
  return IsValid() ? String() : std::string();
}

// Empty text resets to the zero AddrPort, matching MarshalText's output for an invalid one.
base::Error AddrPort::UnmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = AddrPort();
    return base::Error();
  }
  auto a = Parse(s);
  if (!a.ok()) return a.error();
  *this = *a;
  return base::Error();
}

}  // namespace lm::net::netaddr
