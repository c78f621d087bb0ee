/*
 * Checks the JSON form of the daemon's status records. Marshal and Unmarshal of Status, PeerStatus
 * and PeerStatusLite must give exact member names, order and zero values, and must round-trip to
 * equal records. Nil lists and maps are kept apart from empty ones. Peer maps are keyed by
 * node-key text and user maps by decimal user ID, and key-parse errors are checked word for word.
 * Sample builds one filled Status that the map test marshals, searches and decodes again.
 */
#include "ipn/ipnstate/ipnstate.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace lm::ipn::ipnstate {
namespace {

using net::netaddr::Addr;
using net::netaddr::Prefix;
using types::key::NodePublic;

// Builds a node key whose 32 raw bytes are all zero except the first, so each test can name a
// distinct key by one byte.
NodePublic Key(uint8_t first) {
  types::key::Raw32 raw{};
  raw[0] = first;
  return NodePublic::FromRaw32(raw);
}

std::string KeyText(uint8_t first) {
  return Key(first).String();
}

TEST(Status, EmptyRecordJson) {
  // A default Status writes every listed member with its zero value, and unset list, map and
  // optional members come out as null rather than being left out. ExitNodeStatus does not appear
  // at all when unset.
  EXPECT_EQ(*Marshal(Status{}),
            R"({"Version":"","BackendState":"","AuthURL":"","LarkmeshIPs":null,"Self":null,)"
            R"("Health":null,"DiridIVESuffix":"","CurrentVeradoz":null,"CertDomains":null,)"
            R"("Peer":null,"User":null})");
}

TEST(Status, PeerStatusKeysAndOmissions) {
  PeerStatus p;
  p.ID = "n1";
  p.PublicKey = Key(0xab);
  p.HostName = "box";
  p.LarkmeshIPs = {Addr::MustParse("100.64.0.1")};
  std::string minimal = *base::Marshal(p);
  // With only a few members set, every non-optional member still appears and zero times print as
  // the zero time. Tags, PrimaryRoutes, Capabilities, sshHostKeys and ShareeNode are absent.
  EXPECT_EQ(minimal,
            R"({"ID":"n1","PublicKey":")" + KeyText(0xab) +
                R"(","HostName":"box","DNSName":"","OS":"","UserID":0,)"
                R"("LarkmeshIPs":["100.64.0.1"],"Addrs":null,"CurAddr":"","Relay":"",)"
                R"("RxBytes":0,"TxBytes":0,"Created":"0001-01-01T00:00:00Z",)"
                R"("LastWrite":"0001-01-01T00:00:00Z","LastSeen":"0001-01-01T00:00:00Z",)"
                R"("LastHandshake":"0001-01-01T00:00:00Z","Online":false,"KeepAlive":false,)"
                R"("ExitNode":false,"ExitNodeOption":false,"Active":false,"PeerAPIURL":null,)"
                R"("InNetworkMap":false,"InMagicSock":false,"InEngine":false})");

  p.Tags = {"tag:server"};
  p.PrimaryRoutes = {Prefix::MustParse("10.0.0.0/8")};
  p.Capabilities = {"cap"};
  p.SSH_HostKeys = {"ssh-ed25519 AAAA"};
  p.ShareeNode = true;
  std::string full = *base::Marshal(p);
  // Once set, the optional members appear in fixed places: Tags and PrimaryRoutes just before
  // Addrs, and the other three together. SSH_HostKeys is written under the name sshHostKeys.
  for (const char* member :
       {R"("Tags":["tag:server"],"PrimaryRoutes":["10.0.0.0/8"],"Addrs")",
        R"("Capabilities":["cap"],"sshHostKeys":["ssh-ed25519 AAAA"],"ShareeNode":true,)"}) {
    EXPECT_NE(full.find(member), std::string::npos) << member << " in " << full;
  }
  PeerStatus back;
  // Unmarshal returns a falsy error on success, so ASSERT_FALSE means the decode worked.
  ASSERT_FALSE(base::Unmarshal(full, back));
  EXPECT_EQ(back, p);
}

Status Sample() {
  Status st;
  st.Version = "1.4.0";
  st.BackendState = "Running";
  st.LarkmeshIPs = {Addr::MustParse("100.64.0.1"), Addr::MustParse("fd7a:115c:a1e0::1")};
  st.Self = PeerStatus{};
  st.Self->ID = "self";
  // 1700000000 s plus 500000000 ns; the map test expects the fraction printed as ".5", with
  // trailing zeros trimmed.
  st.Self->Created = base::Time::Unix(1700000000, 500000000);
  st.ExitNodeStatus = ExitNodeStatus{"exit1", true, {Prefix::MustParse("100.64.0.9/32")}};
  // Empty rather than default, so the member marshals as [] instead of null.
  st.Health = List<std::string>::Empty();
  st.CurrentVeradoz = VeradozStatus{"example.com", "example.ts.net", true};
  // Keys are inserted out of order so the map test can see that output order follows the key, not
  // insertion. IDs use the decimal byte, so 0x20 gives "peer32", and 0x20 is the only offline
  // peer.
  for (uint8_t k : {0x20, 0x01, 0xff}) {
    PeerStatus p;
    p.ID = "peer" + std::to_string(k);
    p.PublicKey = Key(k);
    p.UserID = 7;
    p.Online = k != 0x20;
    st.Peer[Key(k)] = p;
  }
  controlcfg::UserProfile u;
  u.ID = 7;
  u.LoginName = "amy@example.com";
  st.User[7] = u;
  // A second user with a default profile; as text "12" sorts before "7", so it is written first.
  st.User[12] = controlcfg::UserProfile{};
  return st;
}

TEST(Status, MapsAreKeyedByKeyTextAndDecimalUserID) {
  Status st = Sample();
  std::string b = *Marshal(st);
  // Each search pins both the key text and the peer stored under it; rising positions show the
  // peers written in key order 0x01, 0x20, 0xff.
  size_t k01 = b.find("\"" + KeyText(0x01) + "\":{\"ID\":\"peer1\"");
  size_t k20 = b.find("\"" + KeyText(0x20) + "\":{\"ID\":\"peer32\"");
  size_t kff = b.find("\"" + KeyText(0xff) + "\":{\"ID\":\"peer255\"");
  ASSERT_NE(k01, std::string::npos) << b;
  EXPECT_LT(k01, k20);
  EXPECT_LT(k20, kff);
  // User map keys are decimal text and compare as strings, so "12" precedes "7".
  EXPECT_NE(b.find(R"("User":{"12":{"ID":0,)"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("7":{"ID":7,"LoginName":"amy@example.com")"), std::string::npos) << b;
  EXPECT_NE(
      b.find(R"("ExitNodeStatus":{"ID":"exit1","Online":true,"LarkmeshIPs":["100.64.0.9/32"]},)"
             R"("Health":[],)"),
      std::string::npos)
      << b;
  EXPECT_NE(b.find(R"("Created":"2023-11-14T22:13:20.5Z")"), std::string::npos) << b;

  Status back;
  ASSERT_FALSE(Unmarshal(b, back)) << b;
  EXPECT_EQ(back, st);
  EXPECT_EQ(back.Peer.at(Key(0xff)).ID, "peer255");
  // The Empty Health list survives the round trip as an empty list, not a nil one.
  EXPECT_FALSE(back.Health.IsNil());
}

TEST(Status, NoPeers) {
  Status st;
  // A null Peer decodes to a nil map, while {} gives an empty non-nil map that marshals back as {}
  // rather than null.
  ASSERT_FALSE(Unmarshal(R"({"BackendState":"NeedsLogin","Peer":null})", st));
  EXPECT_TRUE(st.Peer.IsNil());
  ASSERT_FALSE(Unmarshal(R"({"Peer":{}})", st));
  EXPECT_TRUE(st.Peer.empty());
  EXPECT_FALSE(st.Peer.IsNil());
  EXPECT_NE(Marshal(st)->find(R"("Peer":{})"), std::string::npos);
}

TEST(Status, DecodeErrors) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The first two cases check the exact key-parse text: a key needs the nodekey: prefix and 64 hex
  // digits, and "00" has only 2. The rest need only some error: an array for a map, a non-numeric
  // user ID, a string for a bool, and truncated JSON.
  std::vector<Case> cases = {
      {R"({"Peer":{"mkey:)" + std::string(64, '0') + R"(":{}}})",
       "key hex string doesn't have expected type prefix nodekey:"},
      {R"({"Peer":{"nodekey:00":{}}})", "key hex has the wrong size, got 2 want 64"},
      {R"({"Peer":[]})", ""},
      {R"({"User":{"x":{}}})", ""},
      {R"({"Self":{"Online":"yes"}})", ""},
      {R"({"Version":)", ""},
  };
  for (const auto& c : cases) {
    Status st;
    base::Error err = Unmarshal(c.json, st);
    ASSERT_TRUE(err) << c.json;
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want) << c.json;
    }
  }
  // A refused key drops its member and keeps the others.
  Status st;
  // Unmarshal still reports an error for the bad key even though the good member is kept.
  EXPECT_TRUE(Unmarshal(R"({"Peer":{"bad":{},")" + KeyText(1) + R"(":{"ID":"ok"}}})", st));
  EXPECT_EQ(st.Peer.size(), 1u);
  EXPECT_EQ(st.Peer.at(Key(1)).ID, "ok");
}

TEST(PeerStatusLite, JsonAndText) {
  // Fields in order: TxBytes 1, RxBytes 2, LastHandshake at Unix time 0, NodeKey.
  PeerStatusLite l{1, 2, base::Time::Unix(0), Key(3)};
  EXPECT_EQ(*base::Marshal(l), R"({"TxBytes":1,"RxBytes":2,"LastHandshake":"1970-01-01T00:00:00Z",)"
                               R"("NodeKey":")" +
                                   KeyText(3) + R"("})");
  // The %v form prints the same fields space-separated in braces, with the time and key in their
  // String forms.
  EXPECT_EQ(base::Sprintf("%v", l),
            "{1 2 " + base::Time::Unix(0).String() + " " + KeyText(3) + "}");
}

}  // namespace
}  // namespace lm::ipn::ipnstate
