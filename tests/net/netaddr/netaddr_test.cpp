/*
 * Checks the text forms of Addr, Prefix and AddrPort. Tables of inputs go through Parse and must
 * come back either as the expected canonical String or as a failure with an exact error text,
 * built as "ParseAddr(%q): reason" or "ParsePrefix(%q): reason". Further tests pin the zero values
 * (invalid, printed as a fixed word, marshaled as an empty string), the sort order, prefix masking
 * and containment, and how the three types read and write JSON through base::Marshal and
 * base::Unmarshal.
 */
#include "net/netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::net::netaddr {
namespace {

TEST(Addr, ParseAndPrintCanonically) {
  struct Case {
    const char* in;
    const char* want;  // canonical text
    int bits;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero field stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},                 // the longest run
      {"fd7a:115c:a1e0::53", "fd7a:115c:a1e0::53", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // Parsing the printed text must give an equal Addr, zone included, so String drops nothing
    // that Parse reads.
    EXPECT_EQ(*Addr::Parse(a->String()), *a) << "text round trip of " << c.in;
  }
  EXPECT_EQ(Addr::MustParse("fe80::1%eth0").Zone(), "eth0");
  // A mapped address and its Unmap result compare unequal, and so do two addresses that differ
  // only in zone: equality covers the whole value, not just the address bits.
  EXPECT_TRUE(Addr::MustParse("::ffff:1.2.3.4").Is4In6());
  EXPECT_EQ(Addr::MustParse("::ffff:1.2.3.4").Unmap(), Addr::MustParse("1.2.3.4"));
  EXPECT_NE(Addr::MustParse("::ffff:1.2.3.4"), Addr::MustParse("1.2.3.4"));
  EXPECT_NE(Addr::MustParse("fe80::1%eth0"), Addr::MustParse("fe80::1"));
}

TEST(Addr, ParseErrors) {
  struct Case {
    const char* in;
    const char* why;
  };
  const Case cases[] = {
      {"", "unable to parse IP"},
      {"example.com", "unexpected character"},
      {"hello", "unable to parse IP"},
      {"1.2.3", "IPv4 address too short"},
      {"1.2.3.4.5", "IPv4 address too long"},
      {"1.2.3.256", "IPv4 field has value >255"},
      {"1.2.03.4", "IPv4 field has octet with leading zero"},
      {"1..3.4", "IPv4 field must have at least one digit"},
      {"1.2.3.4 ", "unexpected character"},
      {"%eth0", "missing IPv6 address"},
      {"fe80::1%", "zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "address string too short"},
      {"1:2:3:4:5:6:7:8:9", "trailing garbage after address"},
      {"1::2::3", "multiple :: in address"},
      {"12345::", "each colon-separated field must have at most 4 hex digits"},
      {"1:2:3:4:5:6:7:", "colon must be followed by more characters"},
      {"1:2:3:4:5:6:1.2.3.4:5", "unexpected character"},
      {"1:2:3:4:1.2.3.4", "embedded IPv4 address must replace the final 2 fields of the address"},
      {"1:2:3:4:5:6:7::8", "the :: must expand to at least one field of zeros"},
      {"1:2:3:4:5:6:7:8::", "the :: must expand to at least one field of zeros"},
      {":1", "each colon-separated field must have at least one digit"},
      {"1g::", "unexpected character, want colon"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    // The streamed message is evaluated only when the assertion fails, that is when Parse
    // succeeded, so a->String() is reached only when there is a value.
    ASSERT_FALSE(a.ok()) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Text(), base::Sprintf("ParseAddr(%q): %s", c.in, c.why));
  }
}

TEST(Addr, NoneAndOrdering) {
  Addr none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.String(), "invalid IP");
  EXPECT_EQ(none.MarshalText(), "");
  Addr a = Addr::MustParse("1.2.3.4");
  // UnmarshalText of an empty text is not an error. It turns a valid Addr back into the invalid
  // zero value, matching what MarshalText writes for that value.
  ASSERT_FALSE(a.UnmarshalText(""));
  EXPECT_EQ(a, none);
  std::vector<Addr> v = {Addr::MustParse("::1"), Addr::MustParse("10.0.0.1"), none,
                         Addr::MustParse("9.0.0.1")};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(base::Sprintf("%v", v), "[invalid IP 9.0.0.1 10.0.0.1 ::1]");
}

TEST(Prefix, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* want;
    const char* masked;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0", "::/0"},
      {"100.64.0.1/32", "100.64.0.1/32", "100.64.0.1/32"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128", "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128",
       "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128"},
      {"2001:DB8::1/33", "2001:db8::1/33", "2001:db8::/33"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().Text();
    EXPECT_EQ(p->String(), c.want);
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
  EXPECT_TRUE(Prefix::MustParse("10.0.0.0/8").Contains(Addr::MustParse("10.200.1.1")));
  EXPECT_FALSE(Prefix::MustParse("10.0.0.0/8").Contains(Addr::MustParse("11.0.0.1")));
  // Containment never crosses families: the IPv4 /0 holds no IPv6 address, and the two /0 prefixes
  // are unequal.
  EXPECT_FALSE(Prefix::MustParse("0.0.0.0/0").Contains(Addr::MustParse("::1")));
  EXPECT_TRUE(Prefix::MustParse("100.64.0.1/32").IsSingleIP());
  EXPECT_NE(Prefix::MustParse("0.0.0.0/0"), Prefix::MustParse("::/0"));
  EXPECT_EQ(*Addr::MustParse("10.1.2.3").PrefixOf(16), Prefix::MustParse("10.1.0.0/16"));
  // PrefixOf rejects a length beyond the address's BitLen, here 33 for IPv4.
  EXPECT_FALSE(Addr::MustParse("10.1.2.3").PrefixOf(33).ok());
}

TEST(Prefix, ParseErrors) {
  struct Case {
    const char* in;
    const char* why;
  };
  // The bits after the slash must be plain decimal with no sign or leading zero, and are
  // range-checked against the family (32 or 128). An address error keeps its own ParseAddr text
  // inside the ParsePrefix one.
  const Case cases[] = {
      {"10.0.0.0", "no '/'"},
      {"10.0.0.0/", "bad bits after slash: \"\""},
      {"10.0.0.0/08", "bad bits after slash: \"08\""},
      {"10.0.0.0/+8", "bad bits after slash: \"+8\""},
      {"10.0.0.0/x", "bad bits after slash: \"x\""},
      {"10.0.0.0/33", "prefix length out of range"},
      {"::/129", "prefix length out of range"},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"10.0.0/8", "ParseAddr(\"10.0.0\"): IPv4 address too short"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().Text(), base::Sprintf("ParsePrefix(%q): %s", c.in, c.why));
  }
  Prefix none;
  EXPECT_EQ(none.String(), "invalid Prefix");
  EXPECT_EQ(none.MarshalText(), "");
  // An invalid Prefix reports -1 bits, a length no valid prefix has, since 0 is the length of /0.
  EXPECT_EQ(none.Bits(), -1);
}

TEST(AddrPort, ParseAndPrint) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:41641")->String(), "1.2.3.4:41641");
  EXPECT_EQ(AddrPort::Parse("[2001:DB8::1]:80")->String(), "[2001:db8::1]:80");
  EXPECT_EQ(AddrPort::Parse("[fe80::1%eth0]:0")->String(), "[fe80::1%eth0]:0");
  // Refused inputs: a missing or empty port, a port above 65535, IPv6 without brackets, IPv4
  // inside brackets, a non-digit in the port, and no colon after the closing bracket.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[1.2.3.4]:80",
                          "1.2.3.4:8x", "[::1]80"}) {
    EXPECT_FALSE(AddrPort::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(NetAddr, JsonTexts) {
  struct Rec {
    Addr A;
    Prefix P;
    AddrPort AP;
    base::List<Prefix> L;
    static constexpr auto JsonFields() {
      using base::JsonMember;
      return std::tuple{JsonMember("A", &Rec::A), JsonMember("P", &Rec::P),
                        JsonMember("AP", &Rec::AP), JsonMember("L", &Rec::L)};
    }
  };
  Rec r;
  // Zero values marshal as empty strings, and an empty base::List as null.
  EXPECT_EQ(*base::Marshal(r), R"({"A":"","P":"","AP":"","L":null})");
  const std::string json =
      R"({"A":"fe80::1%eth0","P":"10.0.0.0/8","AP":"[::1]:53","L":["0.0.0.0/0","::/0"]})";
  // Unmarshal returns a base::Error that is false on success. Re-marshaling must reproduce the
  // input byte for byte, so every field prints canonically and in declaration order.
  ASSERT_FALSE(base::Unmarshal(json, r));
  EXPECT_EQ(*base::Marshal(r), json);
  // A refused text's parse error comes through Unmarshal unchanged.
  EXPECT_EQ(base::Unmarshal(R"({"P":"10.0.0.0/40"})", r).Text(),
            "ParsePrefix(\"10.0.0.0/40\"): prefix length out of range");
  // Texts refused late leave the values as they were.
  EXPECT_TRUE(base::Unmarshal(R"({"A":"fe80::1:2:3:4:5:6:7","P":"fe80::1%eth0/64"})", r));
  EXPECT_EQ(r.A, Addr::MustParse("fe80::1%eth0"));
  EXPECT_EQ(r.P, Prefix::MustParse("10.0.0.0/8"));
  // Empty strings are accepted and reset the values to invalid, mirroring what the zero values
  // marshal to.
  ASSERT_FALSE(base::Unmarshal(R"({"A":"","P":""})", r));
  EXPECT_FALSE(r.A.IsValid());
  EXPECT_FALSE(r.P.IsValid());
}

}  // namespace
}  // namespace lm::net::netaddr
