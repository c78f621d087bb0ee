/*
 * Tests the key types' text, JSON and binary forms, their parse errors, the hiding of private keys
 * in formatted output, and private-key comparison and public-key derivation. Keys are built from
 * 32 raw bytes decoded from hex by a local helper. They are then written out and read back through
 * String, base::Marshal and Unmarshal, UnmarshalText, and MarshalBinary and UnmarshalBinary.
 * Failed reads are checked both for their exact error text and for leaving the destination key
 * unchanged.
 */
#include "types/key/key.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::types::key {
namespace {

// Sixty-four lowercase hex digits in a repeating pattern, enough for one 32-byte key; written
// forms are compared against this text directly, so it must stay lowercase.
constexpr char kHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Decodes the first 64 hex digits two at a time into 32 bytes; the input must hold at least 64
// valid digits, since a short view or a non-hex pair makes substr or std::stoi throw.
Raw32 Bytes(std::string_view hex) {
  Raw32 r{};
  for (size_t i = 0; i < 32; i++)
    r[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return r;
}

TEST(Key, PublicTextForms) {
  auto n = NodePublic::FromRaw32(Bytes(kHex));
  EXPECT_EQ(n.String(), std::string("nodekey:") + kHex);
  EXPECT_EQ(MachinePublic::FromRaw32(Bytes(kHex)).String(), std::string("mkey:") + kHex);
  EXPECT_EQ(DiscoPublic::FromRaw32(Bytes(kHex)).String(), std::string("discokey:") + kHex);
  EXPECT_EQ(base::Sprintf("%v", n), n.String());
  // The short form is the bracketed text given here rather than hex; the private-key test checks
  // that this same text never appears for private keys.
  EXPECT_EQ(n.ShortString(), "[ASNFZ]");
  // Either case reads; writing is lower case.
  auto up = NodePublic::Parse(std::string("nodekey:") +
                              "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef");
  // The mixed-case input parses to the same key as lowercase kHex, so String never carries over
  // the input's case.
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, n);
}

TEST(Key, EmptyKeyIsWrittenInFull) {
  NodePublic zero;
  EXPECT_TRUE(zero.IsZero());
  std::string text = "nodekey:" + std::string(64, '0');
  EXPECT_EQ(zero.String(), text);
  // JSON writes the same full text that String gives, inside quotes.
  EXPECT_EQ(*base::Marshal(zero), "\"" + text + "\"");
  NodePublic back = NodePublic::FromRaw32(Bytes(kHex));
  // Unmarshal returns an error that is false on success; reading the written form back replaces
  // the nonzero contents that back held before.
  ASSERT_FALSE(base::Unmarshal("\"" + text + "\"", back));
  EXPECT_TRUE(back.IsZero());
  EXPECT_EQ(*base::Marshal(NodePrivate()), "\"privkey:" + std::string(64, '0') + "\"");
}

TEST(Key, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"nodekey:" + std::string(63, 'a'), "key hex has the wrong size, got 63 want 64"},
      {"nodekey:" + std::string(65, 'a'), "key hex has the wrong size, got 65 want 64"},
      {"mkey:" + std::string(64, 'a'), "key hex string doesn't have expected type prefix nodekey:"},
      {"NODEKEY:" + std::string(64, 'a'),
       "key hex string doesn't have expected type prefix nodekey:"},
      {"", "key hex string doesn't have expected type prefix nodekey:"},
      {"nodekey:" + std::string(63, 'a') + "g", "invalid hex character in key"},
      {"nodekey:" + std::string(62, 'a') + " a", "invalid hex character in key"},
  };
  // Every byte that is not a hex digit is refused, wherever it stands.
  for (int c = 0; c < 256; c++) {
    // Valid digits are 0-9, a-f and A-F; every other byte value from 0 to 255 must make the parse
    // fail.
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Positions count from the first hex digit: the first and last digits, the low nibble of byte
    // 3 and the high nibble of byte 4 at a byte boundary, and one in the middle.
    for (size_t at : {0, 7, 8, 33, 63}) {
      // The filler digit 5 makes the untouched half of each tested byte known in advance.
      std::string text = "nodekey:" + std::string(64, '5');
      text[8 + at] = static_cast<char>(c);
      auto k = NodePublic::Parse(text);
      EXPECT_EQ(k.ok(), hex) << c << " at " << at;
      if (hex) {
        // Digit value: c | 0x20 folds an uppercase letter to lowercase, so 'C' gives 12 just as
        // 'c' does.
        int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // An even position is a high nibble and an odd one a low nibble; for example 'b' at 7
        // gives v = 11 and raw()[3] = 0x50 + 11 = 0x5b, while 'C' at 0 gives raw()[0] = 12*16 + 5
        // = 0xc5.
        EXPECT_EQ(k->raw()[at / 2], at % 2 ? 0x50 + v : v * 16 + 5) << c << " at " << at;
      }
    }
  }
  for (const auto& c : cases) {
    auto k = NodePublic::Parse(c.in);
    // Each bad input must fail with exactly the listed text; a wrong or upper-case prefix gives
    // the prefix error even when 64 valid digits follow.
    ASSERT_FALSE(k.ok()) << c.in;
    EXPECT_EQ(k.error().Text(), c.want);
  }
  NodePrivate p;
  // The private type wants its own prefix, so a public-key text fails with a message naming
  // privkey:.
  EXPECT_EQ(p.UnmarshalText("nodekey:" + std::string(64, '1')).Text(),
            "key hex string doesn't have expected type prefix privkey:");
  // A failed read leaves the key as it was.
  auto n = NodePublic::FromRaw32(Bytes(kHex));
  // UnmarshalText returns an error that tests true on failure; both a short text and a full-length
  // text with a bad last digit leave n equal to its old value.
  EXPECT_TRUE(n.UnmarshalText("nodekey:zz"));
  EXPECT_EQ(n, NodePublic::FromRaw32(Bytes(kHex)));
  EXPECT_TRUE(n.UnmarshalText("nodekey:" + std::string(63, '1') + "g"));
  EXPECT_EQ(n, NodePublic::FromRaw32(Bytes(kHex))) << "a bad last digit";
}

TEST(Key, RawNodePublicForm) {
  auto n = NodePublic::FromRaw32(Bytes(kHex));
  std::string raw = n.MarshalBinary();
  // 34 bytes: the two-byte type prefix np followed by the 32 raw bytes.
  ASSERT_EQ(raw.size(), 34u);
  EXPECT_EQ(raw.substr(0, 2), "np");
  NodePublic back;
  ASSERT_FALSE(back.UnmarshalBinary(raw));
  EXPECT_EQ(back, n);
  // A wrong prefix is reported even when the length is right.
  EXPECT_EQ(back.UnmarshalBinary("xx" + raw.substr(2)).Text(), "missing/incorrect type prefix np");
  // Cutting one byte leaves 31 key bytes after the prefix, and one extra byte gives 33; the
  // message counts key bytes only.
  EXPECT_EQ(back.UnmarshalBinary(raw.substr(0, 33)).Text(),
            "incorrect len for NodePublic (31 != 32)");
  EXPECT_EQ(back.UnmarshalBinary(raw + "x").Text(), "incorrect len for NodePublic (33 != 32)");
}

TEST(Key, PrivateKeysAreNeverShown) {
  auto priv = NodePrivate::FromRaw32(Bytes(kHex));
  auto mpriv = MachinePrivate::FromRaw32(Bytes(kHex));
  const std::string hex(kHex);
  // Nine verbs, each applied to a node private key, a machine private key and a vector holding one
  // key, so that no verb, width or container formatting lets the bytes through.
  for (const char* verb : {"%v", "%s", "%q", "%x", "%X", "%#v", "%+v", "%d", "%10v"}) {
    for (const std::string& out : {base::Sprintf(verb, priv), base::Sprintf(verb, mpriv),
                                   base::Sprintf(verb, std::vector<NodePrivate>{priv})}) {
      // Neither the leading hex digits nor the short form may appear, and the word redacted must.
      EXPECT_EQ(out.find("0123456789"), std::string::npos) << verb << " -> " << out;
      EXPECT_EQ(out.find("ASNFZ"), std::string::npos) << verb << " -> " << out;
      EXPECT_NE(out.find("redacted"), std::string::npos) << verb << " -> " << out;
    }
  }
  EXPECT_EQ(base::Sprintf("%v", priv), "[redacted]");
  // %T names the type, which reveals no key bytes.
  EXPECT_EQ(base::Sprintf("%T", priv), "key.NodePrivate");
  // A bad private key text names no key bytes either.
  NodePrivate p;
  // A 60-digit text fails on size, and the message gives only the counts.
  base::Error e = base::Unmarshal("\"privkey:" + hex.substr(0, 60) + "\"", p);
  EXPECT_EQ(e.Text(), "key hex has the wrong size, got 60 want 64");
  // JSON (the state file and the daemon link) does carry the key.
  EXPECT_EQ(*base::Marshal(priv), "\"privkey:" + hex + "\"");
}

TEST(Key, PrivateKeysCompareAndDerive) {
  // X25519 test vector (RFC 7748, section 6.1).
  auto alice = NodePrivate::FromRaw32(
      Bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  // Public derives the public key from the private bytes and must match the vector's expected
  // public bytes.
  EXPECT_EQ(alice.Public(),
            NodePublic::FromRaw32(
                Bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_TRUE(alice.Equal(alice));
  EXPECT_FALSE(alice.Equal(NodePrivate()));
  EXPECT_TRUE(NodePrivate().IsZero());
  EXPECT_FALSE(alice.IsZero());
  // Two freshly generated keys must differ and must not be zero.
  auto g1 = NodePrivate::Generate(), g2 = NodePrivate::Generate();
  EXPECT_FALSE(g1.Equal(g2));
  EXPECT_FALSE(g1.IsZero());
  // A machine key built from the same 32 bytes derives the same public bytes, so both types share
  // one derivation.
  EXPECT_EQ(MachinePrivate::FromRaw32(alice.raw()).Public().raw(), alice.Public().raw());
}

}  // namespace
}  // namespace lm::types::key
