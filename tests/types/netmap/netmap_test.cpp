/*
 * Checks that a NetworkMap decoded from the JSON fixture in LM_TESTDATA re-encodes to exactly the
 * same bytes, in both indented and compact form, and that synthetic maps survive an encode and
 * decode. It also checks that unknown members are skipped, that wrongly typed values give set
 * errors with exact text, that the private key is not read, and that one JsonParser can be used
 * for several decodes. Unmarshal returns a base::Error that tests false on success, so every
 * successful decode is checked with ASSERT_FALSE.
 */
#include "types/netmap/netmap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/base.h"
#include "base/json_read.h"
#include "netmap_gen.h"

namespace lm::types::netmap {
namespace {

// Reads the whole fixture into a string so it can be compared byte for byte with encoder output.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(LM_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Two-space indentation is the layout the fixture file uses, so this output can be compared with
// it directly.
std::string Indented(const NetworkMap& nm) {
  base::JsonOptions opts;
  opts.indent = "  ";
  return *base::Marshal(nm, opts);
}

// Copies the JSON through a JsonWriter, which the tests rely on to give the same compact text
// Marshal writes; a Finish error means the input did not form complete JSON.
std::string Compact(std::string_view json) {
  base::JsonWriter w;
  w.Raw(json);
  EXPECT_FALSE(w.Finish());
  return w.Take();
}

TEST(NetworkMap, FixtureReencodesByteForByte) {
  const std::string fixture = ReadFixture("netmap_full.json");
  NetworkMap nm;
  ASSERT_FALSE(Unmarshal(fixture, nm));
  EXPECT_EQ(Indented(nm), fixture);
  EXPECT_EQ(*Marshal(nm), Compact(fixture));
  NetworkMap again;
  // Decoding the compact form must give a map equal to the one decoded from the indented fixture.
  ASSERT_FALSE(Unmarshal(*Marshal(nm), again));
  EXPECT_EQ(again, nm) << "decoding the JSON form gives an equal map";

  // A few values read as they should.
  ASSERT_TRUE(nm.SelfNode.has_value());
  // Exact floating-point equality, so the parser must read this small value with no rounding.
  EXPECT_EQ(nm.SelfNode->Hostinfo->NetInfo->ZAROLatency.at("2-v4"), 1e-7);
  ASSERT_EQ(nm.Peers.size(), 3u);
  EXPECT_EQ(nm.Peers[0].Online, true);
  EXPECT_EQ(nm.Peers[1].Online, false);
  // Online is optional: the first peer is true, the second false, and the third has no value at
  // all.
  EXPECT_FALSE(nm.Peers[2].Online.has_value());
  EXPECT_TRUE(nm.Peers[0].KeyExpiry.IsZero());
  EXPECT_EQ(nm.Peers[0].KeySignature, (base::List<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(nm.Peers[1].Sharer, 999);
  EXPECT_EQ(nm.Peers[1].ComputedNameWithHost, "nas (NAS & \"backup\")");
  // A present but empty AllowedIPs list and a missing one are kept apart through IsNil.
  EXPECT_FALSE(nm.Peers[1].AllowedIPs.IsNil());
  EXPECT_TRUE(nm.Peers[2].AllowedIPs.IsNil());
  EXPECT_EQ(nm.MachineStatus, controlcfg::MachineStatus::kAuthorized);
  EXPECT_EQ(nm.UserProfiles.at(999).DisplayName, "Carol (sharer)");
  EXPECT_EQ(nm.ZAROMap->Regions.at(1).Nodes[1].STUNPort, 3479);
  EXPECT_TRUE(nm.DNS.Routes.at("lan.").IsNil());
  // The fixture holds the duration as nanoseconds: 43200000000000 ns is 43200 s, which is 12
  // hours.
  EXPECT_EQ(nm.SSHPolicy->Rules[0].Action->SessionDuration, std::chrono::hours(12));
  EXPECT_FALSE(nm.SSHPolicy->Rules[2].Action.has_value());
  EXPECT_EQ(nm.PacketFilter[0].IPProto, (base::List<uint8_t>{6, 17, 1, 58}));
}

TEST(NetworkMap, EncodeThenDecodeGivesEqualRecords) {
  // Covers an empty map, a single peer and a larger one; the second argument changes with each
  // peer count.
  for (int peers : {0, 1, 25}) {
    NetworkMap nm = bench::SyntheticNetworkMap(peers, 7 + peers);
    std::string json = *Marshal(nm);
    NetworkMap back;
    ASSERT_FALSE(Unmarshal(json, back)) << peers;
    EXPECT_EQ(back, nm) << peers;
    // Re-encoding the decoded map must reproduce the first encoding exactly.
    EXPECT_EQ(*Marshal(back), json) << peers;
  }
}

TEST(NetworkMap, UnknownMembersAreIgnored) {
  const std::string fixture = ReadFixture("netmap_full.json");
  std::string extended = fixture;
  // Inserts text just after the first match of an anchor; the anchors depend on the fixture's
  // exact indentation, and a missing anchor fails the test.
  auto inject = [&](std::string_view after, std::string_view text) {
    size_t at = extended.find(after);
    ASSERT_NE(at, std::string::npos) << after;
    extended.insert(at + after.size(), text);
  };
  inject("{\n  \"SelfNode\": {", R"("FutureNodeField": {"a": [1, {"b": null}]}, )");
  inject("\"DNS\": {", R"("NewDNSThing": [true, false], )");
  inject("\"rules\": [\n      {", R"("newRuleField": "x", )");
  // The key "0" is a real map entry, but its "Extra" member is unknown, so the entry is kept and
  // only "Extra" is dropped.
  inject(
      "\"UserProfiles\": {",
      R"("0": {"ID": 0, "Extra": 1, "LoginName": "", "DisplayName": "", "ProfilePicURL": "", "Roles": []}, )");
  // Position 1 is just after the opening brace, which makes this a top-level unknown member
  // holding a number with an exponent.
  extended.insert(1, R"("TopLevelNews": 12345.5e10, )");
  NetworkMap nm;
  ASSERT_FALSE(Unmarshal(extended, nm));
  std::string expect = fixture;
  // The extra profile is a real map entry and sorts first.
  expect.replace(
      expect.find("\"UserProfiles\": {") + 17, 0,
      "\n    \"0\": {\n      \"ID\": 0,\n      \"LoginName\": \"\",\n      \"DisplayName\": \"\",\n"
      "      \"ProfilePicURL\": \"\",\n      \"Roles\": []\n    },");
  EXPECT_EQ(Indented(nm), expect);
}

TEST(NetworkMap, WrongTypesAreErrorsNotCrashes) {
  const std::string fixture = ReadFixture("netmap_full.json");
  struct Case {
    std::string from, to, want;
  };
  // Each case swaps the first occurrence of from for to; an empty want checks only that an error
  // occurs. Out-of-range cases include prefix length 33, which is more than IPv4's 32 bits, and
  // port 70000, which is above the uint16 maximum of 65535.
  const Case cases[] = {
      {R"("ID": 202)", R"("ID": "202")",
       "json: cannot unmarshal string into Go struct field Node.Peers.ID of type int64"},
      {R"("Peers": [)", R"("Peers": {"x": [)", ""},  // malformed after the change: a syntax error
      {R"("100.88.1.2/32",
        "0.0.0.0/0")",
       R"("100.88.1.2/32",
        "0.0.0.0/33")",
       "ParsePrefix(\"0.0.0.0/33\"): prefix length out of range"},
      {"\"nodekey:0000000000000000000000000000000000000000000000000000000000000303\"",
       "\"nodekey:000000000000000000000000000000000000000000000000000000000000303\"",
       "key hex has the wrong size, got 63 want 64"},
      {"\"KeyExpiry\": \"2025-01-15T09:30:00Z\"", "\"KeyExpiry\": 12",
       "json: cannot unmarshal number into Go struct field Node.Peers.KeyExpiry of type base.Time"},
      {R"("MachineStatus": "machine-authorized")", R"("MachineStatus": 2)",
       "json: cannot unmarshal number into Go struct field NetworkMap.MachineStatus of type "
       "controlcfg.MachineStatus"},
      {R"("HairPinning": null)", R"("HairPinning": "yes")", R"(invalid opt.Bool value "\"yes\"")"},
      {R"("Port": 22
        })",
       R"("Port": 70000
        })",
       "json: cannot unmarshal number 70000 into Go struct field "
       "Service.SelfNode.Hostinfo.Services.Port of type uint16"},
      {R"("2002": {)", R"("twenty": {)",
       "json: cannot unmarshal number twenty into Go struct field NetworkMap.UserProfiles of type "
       "int64"},
      {R"("IPProto": "BhEBOg==")", R"("IPProto": "BhEBOg=")",
       "illegal base64 data at input byte 7"},
      {R"("Online": true)", R"("Online": "true")",
       "json: cannot unmarshal string into Go struct field Node.Peers.Online of type bool"},
      {R"("sessionDuration": 43200000000000)", R"("sessionDuration": 1.5)",
       "json: cannot unmarshal number 1.5 into Go struct field "
       "SSHAction.SSHPolicy.rules.action.sessionDuration of type "
       "time.Duration"},
      {R"("Nodes": null)", R"("Nodes": {})",
       "json: cannot unmarshal object into Go struct field ZARORegion.ZAROMap.Regions.Nodes of "
       "type "
       "[]controlcfg.ZARONode"},
  };
  for (const auto& c : cases) {
    std::string json = fixture;
    size_t at = json.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    json.replace(at, c.from.size(), c.to);
    NetworkMap nm;
    base::Error e = Unmarshal(json, nm);
    ASSERT_TRUE(e) << c.to;
    if (!c.want.empty()) {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
}

// The private key text in the fixture is swapped for one filled with sevens; decoding must leave
// PrivateKey zero, and encoding must still write the member, holding the zero-filled text and none
// of the sevens.
TEST(NetworkMap, PrivateKeyIsNeverRead) {
  std::string fixture = ReadFixture("netmap_full.json");
  const std::string zero = "privkey:" + std::string(64, '0');
  const std::string secret = "privkey:" + std::string(64, '7');
  fixture.replace(fixture.find(zero), zero.size(), secret);
  NetworkMap nm;
  ASSERT_FALSE(Unmarshal(fixture, nm));
  EXPECT_TRUE(nm.PrivateKey.IsZero());
  std::string out = *Marshal(nm);
  EXPECT_EQ(out.find("7777777777"), std::string::npos);
  EXPECT_NE(out.find(zero), std::string::npos) << "the member is still written";
}

// The middle decode of "{}" sits between two full decodes, so any state left over in the shared
// parser would show up as a wrong peer count, which must be 3, then 0, then 3.
TEST(NetworkMap, ParserCanBeReused) {
  const std::string fixture = ReadFixture("netmap_full.json");
  base::JsonParser parser;
  for (int i = 0; i < 3; i++) {
    NetworkMap nm;
    ASSERT_FALSE(Unmarshal(i == 1 ? std::string("{}") : fixture, nm, &parser));
    EXPECT_EQ(nm.Peers.size(), i == 1 ? 0u : 3u);
  }
}

}  // namespace
}  // namespace lm::types::netmap
