/*
 * Checks the text and JSON forms of the control configuration records: the status names and their
 * strict parsing, which members are left out or written as null when empty, each record's key
 * spelling, and how the Hostinfo view behaves when read, copied, moved and compared. Every check
 * goes through base::Marshal and base::Unmarshal, whose error is false on success and gives its
 * message through Text.
 */
#include "controlcfg/controlcfg.h"

#include <gtest/gtest.h>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::controlcfg {
namespace {

// A named status prints its name, and any other integer prints as machine-unknown with its number
// in parentheses. ToString, %v and Marshal all agree, and Marshal writes the text as a JSON
// string.
TEST(MachineStatus, TextForms) {
  struct Case {
    MachineStatus m;
    const char* text;
  };
  const Case cases[] = {
      {MachineStatus::kUnknown, "machine-unknown"},
      {MachineStatus::kUnauthorized, "machine-unauthorized"},
      {MachineStatus::kAuthorized, "machine-authorized"},
      {MachineStatus::kInvalid, "machine-invalid"},
      {static_cast<MachineStatus>(7), "machine-unknown(7)"},
      {static_cast<MachineStatus>(-1), "machine-unknown(-1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.m), c.text);
    EXPECT_EQ(base::Sprintf("%v", c.m), c.text);
    EXPECT_EQ(*base::Marshal(c.m), base::Sprintf("%q", c.text));
  }
  // Parsing is exact. The parenthesised form printed for unnamed values is not read back, and a
  // wrong spelling, the empty string or a different case is rejected. Each case starts from
  // kAuthorized to show that a failed read leaves kUnknown.
  for (const char* text : {"machine-unknown(2)", "machine-authorised", "", "MACHINE-AUTHORIZED"}) {
    MachineStatus m = MachineStatus::kAuthorized;
    ASSERT_FALSE(base::Unmarshal(base::Sprintf("%q", text), m));
    EXPECT_EQ(m, MachineStatus::kUnknown) << text;
  }
  MachineStatus m = MachineStatus::kUnknown;
  ASSERT_FALSE(base::Unmarshal(R"("machine-invalid")", m));
  EXPECT_EQ(m, MachineStatus::kInvalid);
  EXPECT_TRUE(base::Unmarshal("2", m)) << "a number is not a status";
}

// An absent Online has no value and is left out when written. An absent Hostinfo leaves the view
// invalid and is written as null.
TEST(Node, OnlineStateMayBeAbsent) {
  Node n;
  ASSERT_FALSE(base::Unmarshal(R"({"ID":5,"Name":"a."})", n));
  EXPECT_FALSE(n.Online.has_value());
  EXPECT_FALSE(n.Hostinfo.Valid()) << "no Hostinfo member: no description";
  std::string json = *base::Marshal(n);
  EXPECT_EQ(json.find("Online"), std::string::npos);
  EXPECT_NE(json.find(R"("Hostinfo":null)"), std::string::npos);
  // Reading into the same node sets only Online. Because false is a value, it is written back,
  // unlike an absent state.
  ASSERT_FALSE(base::Unmarshal(R"({"Online":false})", n));
  EXPECT_EQ(n.Online, false);
  EXPECT_NE(base::Marshal(n)->find(R"("Online":false)"), std::string::npos)
      << "a reported offline state is kept";
}

// An explicit null differs from an absent member: it gives a valid view of a default Hostinfo,
// which is written back as {} and not as null.
TEST(HostinfoView, NullMakesAnEmptyPresentDescription) {
  Node n;
  ASSERT_FALSE(base::Unmarshal(R"({"Hostinfo":null})", n));
  ASSERT_TRUE(n.Hostinfo.Valid());
  EXPECT_EQ(*n.Hostinfo, Hostinfo{});
  EXPECT_NE(base::Marshal(n)->find(R"("Hostinfo":{})"), std::string::npos);
}

// Members are read in order, so Name, which sits between the two Hostinfo members, is set before
// the second one fails.
TEST(HostinfoView, ReadingTwiceFails) {
  Node n;
  base::Error e =
      base::Unmarshal(R"({"Hostinfo":{"OS":"linux"},"Name":"x","Hostinfo":{"OS":"iOS"}})", n);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "already initialized");
  EXPECT_EQ(n.Hostinfo->OS, "linux") << "the first description stays";
  EXPECT_EQ(n.Name, "x");
}

// Copying the view, and calling AsStruct, duplicate nested lists and maps too. Changing port 22 to
// 23 and latency 0.5 to 1 in the struct leaves the view's values as they were, and makes the two
// unequal.
TEST(HostinfoView, CopiesAreDeep) {
  Hostinfo h;
  h.OS = "linux";
  h.Services = List<Service>{{"tcp", 22, ""}};
  h.NetInfo = NetInfo{};
  h.NetInfo->ZAROLatency = FlatMap<std::string, double>{{"1-v4", 0.5}};
  HostinfoView v(h);
  HostinfoView copy = v;
  ASSERT_TRUE(copy.Valid());
  EXPECT_NE(&*copy, &*v) << "a copy has its own description";
  EXPECT_EQ(copy, v);
  Hostinfo s = v.AsStruct();
  s.Services[0].Port = 23;
  s.NetInfo->ZAROLatency["1-v4"] = 1;
  EXPECT_EQ(v->Services[0].Port, 22);
  EXPECT_EQ(v->NetInfo->ZAROLatency.at("1-v4"), 0.5);
  EXPECT_NE(HostinfoView(s), v);
  // An invalid view yields a default struct, yet compares unequal to a valid view of that same
  // default struct.
  EXPECT_EQ(HostinfoView().AsStruct(), Hostinfo{});
  EXPECT_NE(HostinfoView(), HostinfoView(Hostinfo{}));
  HostinfoView moved = std::move(copy);
  EXPECT_EQ(moved, v);
  EXPECT_FALSE(copy.Valid()) << "a view moved from holds nothing";
}

TEST(Records, JsonKeysAndOmission) {
  struct Case {
    std::string got, want;
  };
  SSHPrincipal any;
  any.Any = true;
  SSHAction act;
  act.Message = "hi";
  act.SessionDuration = std::chrono::seconds(90);
  ZARONode zn;
  zn.Name = "1a";
  zn.RegionID = 1;
  zn.HostName = "relay.example.com";
  zn.STUNPort = -1;
  ZAROMap zm;
  zm.Regions[2] = ZARORegion{2, "b", "Bee", false, List<ZARONode>{zn}};
  zm.Regions[10] = ZARORegion{10, "j", "Jay", true, {}};
  Hostinfo h;
  h.SSH_HostKeys = List<std::string>{"ssh-ed25519 AAAA"};
  h.Desktop = types::opt::Bool::From(false);
  // The SSH duration is written in nanoseconds, so 90 s becomes 90000000000. Region keys are
  // strings in text order, so "10" comes before "2". Avoid appears only when true, and an empty
  // node list is null. IPProto bytes 6 and 17 are written as base64. List::Empty gives [] where a
  // default list gives null. In NetInfo the unset optional booleans are null, while PreferredZARO
  // is written even at 0.
  const Case cases[] = {
      {*base::Marshal(Service{"tcp", 22, ""}), R"({"Proto":"tcp","Port":22})"},
      {*base::Marshal(Service{"udp", 53, "dns"}),
       R"({"Proto":"udp","Port":53,"Description":"dns"})"},
      {*base::Marshal(UserProfile{7, "a@b", "A", "", {}}),
       R"({"ID":7,"LoginName":"a@b","DisplayName":"A","ProfilePicURL":"","Roles":[]})"},
      {*base::Marshal(any), R"({"any":true})"},
      {*base::Marshal(act), R"({"message":"hi","sessionDuration":90000000000})"},
      {*base::Marshal(SSHRule{}), R"({"principals":null,"sshUsers":null,"action":null})"},
      {*base::Marshal(SSHPolicy{}), R"({"rules":null})"},
      {*base::Marshal(zm),
       R"({"Regions":{"10":{"RegionID":10,"RegionCode":"j","RegionName":"Jay","Avoid":true,"Nodes":null},)"
       R"("2":{"RegionID":2,"RegionCode":"b","RegionName":"Bee","Nodes":[{"Name":"1a","RegionID":1,)"
       R"("HostName":"relay.example.com","STUNPort":-1}]}}})"},
      {*base::Marshal(ZAROMap{}), R"({"Regions":null})"},
      {*base::Marshal(DNSConfig{}), R"({"ExitNodeFilteredSet":null})"},
      {*base::Marshal(Resolver{}), R"({})"},
      {*base::Marshal(DNSRecord{"a.", "", "1.2.3.4"}), R"({"Name":"a.","Value":"1.2.3.4"})"},
      {*base::Marshal(Match{}), R"({"IPProto":null,"Srcs":null,"Dsts":null,"Caps":null})"},
      {*base::Marshal(Match{List<uint8_t>{6, 17}, {}, {}, List<CapMatch>::Empty()}),
       R"({"IPProto":"BhE=","Srcs":null,"Dsts":null,"Caps":[]})"},
      {*base::Marshal(NetPortRange{Prefix::MustParse("10.0.0.0/8"), {22, 23}}),
       R"({"Net":"10.0.0.0/8","Ports":{"First":22,"Last":23}})"},
      {*base::Marshal(h), R"({"Desktop":false,"sshHostKeys":["ssh-ed25519 AAAA"]})"},
      {*base::Marshal(NetInfo{}),
       R"({"MappingVariesByDestIP":null,"HairPinning":null,"WorkingIPv6":null,"OSHasIPv6":null,)"
       R"("WorkingUDP":null,"WorkingICMPv4":null,"UPnP":null,"PMP":null,"PCP":null,"PreferredZARO":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Roles is skipped on reading whatever its JSON type, and the members around it are still read.
TEST(Records, RolesAreIgnoredWhenRead) {
  UserProfile p;
  ASSERT_FALSE(base::Unmarshal(R"({"ID":3,"Roles":["admin",{"x":1}],"LoginName":"u"})", p));
  EXPECT_EQ(p.ID, 3);
  EXPECT_EQ(p.LoginName, "u");
  ASSERT_FALSE(base::Unmarshal(R"({"Roles":"nonsense"})", p)) << "whatever Roles holds";
}

// A Debug value is parsed and then written again. Spaces are dropped, 2.50 becomes 2.5 and < is
// escaped, while members of any name, such as Future, are kept.
TEST(Records, DebugIsKeptAsReceived) {
  struct Holder {
    std::optional<Debug> D;
    static constexpr auto JsonFields() { return std::tuple{base::JsonMember("Debug", &Holder::D)}; }
  };
  Holder h;
  ASSERT_FALSE(
      base::Unmarshal(R"({"Debug":{ "Future" : [1, {"x": "<"}], "B": true, "F": 2.50 }})", h));
  ASSERT_TRUE(h.D.has_value());
  EXPECT_EQ(*base::Marshal(h), R"({"Debug":{"Future":[1,{"x":"\u003c"}],"B":true,"F":2.5}})");
  // A null clears the optional. An array is rejected with a message that names the holder's field
  // and the Debug type.
  ASSERT_FALSE(base::Unmarshal(R"({"Debug":null})", h));
  EXPECT_FALSE(h.D.has_value());
  EXPECT_EQ(
      base::Unmarshal(R"({"Debug":[1]})", h).Text(),
      "json: cannot unmarshal array into Go struct field Holder.Debug of type controlcfg.Debug");
}

// Node equality covers list elements, LastSeen and the description the view holds, not only the
// scalar fields.
TEST(Records, EqualityComparesEveryField) {
  Node a;
  a.ID = 1;
  a.Addresses = List<Prefix>{Prefix::MustParse("100.64.0.1/32")};
  a.Hostinfo = HostinfoView(Hostinfo{});
  Node b = a;
  EXPECT_EQ(a, b);
  b.Addresses[0] = Prefix::MustParse("100.64.0.2/32");
  EXPECT_NE(a, b);
  b = a;
  b.LastSeen = base::Time();
  EXPECT_NE(a, b);
  b = a;
  Hostinfo h;
  h.OS = "x";
  b.Hostinfo = HostinfoView(h);
  EXPECT_NE(a, b);
  // NodeView wraps a pointer to an existing node, and its AsStruct equals that node. A default
  // view is invalid.
  NodeView v(&a);
  EXPECT_TRUE(v.Valid());
  EXPECT_EQ(v->ID, 1);
  EXPECT_EQ(v.AsStruct(), a);
  EXPECT_FALSE(NodeView().Valid());
}

}  // namespace
}  // namespace lm::controlcfg
