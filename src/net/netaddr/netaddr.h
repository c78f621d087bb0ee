// IP addresses, address:port pairs and IP prefixes as small values, with the
// usual text forms: dotted decimal for IPv4, RFC 5952 for IPv6 (lower case,
// the longest run of zero fields as "::", "::ffff:1.2.3.4" for IPv4-mapped
// addresses, "%zone" suffixes), "addr/bits" for prefixes and "addr:port" /
// "[addr]:port" for pairs.
//
// The zero value of each type is "none": its JSON text is "" and an empty text
// reads back as none. Prefixes keep the address as written (10.1.2.3/8 stays
// so; Masked() clears the host bits).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lm::base {
class JsonWriter;
}

namespace lm::net::netaddr {

class Prefix;

class Addr {
 public:
  Addr() = default;
  static Addr From4(std::array<uint8_t, 4> b);
  // An IPv6 address (an IPv4-mapped one stays IPv6, as ::ffff:a.b.c.d).
  static Addr From16(std::array<uint8_t, 16> b);
  static base::Result<Addr> Parse(std::string_view s);
  // For constants known to be valid; an invalid text is a programming error.
  static Addr MustParse(std::string_view s);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // 0 for none, 32 or 128.
  int BitLen() const { return bits_; }
  std::string_view Zone() const;
  // The address with a zone (IPv6 only; "" removes it).
  Addr WithZone(std::string_view zone) const;
  // An IPv4-mapped IPv6 address as plain IPv4; others unchanged.
  Addr Unmap() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const { return b_; }
  // The address as a prefix of the given length (host bits cleared).
  base::Result<Prefix> PrefixOf(int bits) const;

  // The text form; "invalid IP" for none.
  std::string String() const;
  // The JSON text: as String(), but "" for none.
  std::string MarshalText() const;
  base::Error UnmarshalText(std::string_view s);
  void WriteJSON(base::JsonWriter& w) const;

  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const {
    return bits_ == o.bits_ && b_ == o.b_ && zone_ == o.zone_;
  }

 private:
  friend class Prefix;
  // An address as parsed, before it is stored (defined in netaddr.cpp).
  struct Parts;
  // Parses s into out; nullptr on success, else the reason.
  static const char* ParseParts(std::string_view s, Parts& out);
  void SetParts(const Parts& p);
  // The longest text without a zone: "ffff:...:ffff".
  static constexpr size_t kMaxText = 39;
  // Writes the text without the zone at p; returns the end.
  char* FormatTo(char* p) const;
  // Appends the text with its zone.
  void AppendTo(std::string& out) const;

  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;
  const std::string* zone_ = nullptr;  // interned, never freed
};

class Prefix {
 public:
  friend class Addr;
  Prefix() = default;
  // A prefix of ip and bits; none when bits is out of range for ip. A zone is dropped.
  static Prefix From(Addr ip, int bits);
  static base::Result<Prefix> Parse(std::string_view s);
  static Prefix MustParse(std::string_view s);

  bool IsValid() const { return bits_plus_one_ != 0; }
  Addr addr() const { return ip_; }
  // -1 for none.
  int Bits() const { return bits_plus_one_ - 1; }
  Prefix Masked() const;
  bool Contains(Addr a) const;
  bool IsSingleIP() const { return IsValid() && Bits() == ip_.BitLen(); }

  // "addr/bits"; "invalid Prefix" for none.
  std::string String() const;
  std::string MarshalText() const;
  base::Error UnmarshalText(std::string_view s);
  void WriteJSON(base::JsonWriter& w) const;

  std::strong_ordering operator<=>(const Prefix& o) const;
  bool operator==(const Prefix& o) const = default;

 private:
  Addr ip_;
  int16_t bits_plus_one_ = 0;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr ip, uint16_t port) : ip_(ip), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80" (an IPv6 address needs its brackets).
  static base::Result<AddrPort> Parse(std::string_view s);

  bool IsValid() const { return ip_.IsValid(); }
  Addr addr() const { return ip_; }
  uint16_t Port() const { return port_; }

  // "invalid AddrPort" for none.
  std::string String() const;
  std::string MarshalText() const;
  base::Error UnmarshalText(std::string_view s);

  std::strong_ordering operator<=>(const AddrPort& o) const = default;
  bool operator==(const AddrPort& o) const = default;

 private:
  Addr ip_;
  uint16_t port_ = 0;
};

}  // namespace lm::net::netaddr
