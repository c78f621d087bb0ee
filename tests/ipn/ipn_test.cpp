/*
 * Tests the preferences record: its JSON form against fixture files, its text forms per operating
 * system, masked edits, and the decoding rules, including the older bare identity format. It also
 * covers the copy, compare, emptiness, exit node, SSH and URL helpers. Fixtures come from the test
 * data directory with trailing newlines removed, so they can be compared with ToBytes byte for
 * byte. The PrefsTest fixture routes the process-wide logger into a list for each test, so tests
 * can check that decoding logs nothing, or logs an error without the input.
 */
#include "ipn/ipn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/base.h"
#include "base/json_read.h"
#include "buildcfg.h"
#include "types/logger/logger.h"

namespace lm::ipn {
namespace {

using net::netaddr::Addr;
using net::netaddr::Prefix;

// Trailing newlines are stripped because ToBytes output ends without one and is compared exactly.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(LM_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Starts from an empty, non-nil list, so the result is never nil.
base::List<Prefix> Routes(std::initializer_list<const char*> texts) {
  base::List<Prefix> out = base::List<Prefix>::Empty();
  for (const char* t : texts) out.push_back(Prefix::MustParse(t));
  return out;
}

// Captures the process-wide line logger's lines for each test.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_ = types::logger::Std().Flags();
    // Flags of 0 keep a prefix off each captured line. The old flags are restored in TearDown.
    types::logger::Std().SetFlags(0);
    types::logger::Std().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Error();
    });
  }
  void TearDown() override {
    // Output goes back to stderr, not to any earlier writer.
    types::logger::Std().SetOutput(types::logger::FdWriter(STDERR_FILENO));
    types::logger::Std().SetFlags(flags_);
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void ClearLogged() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  int flags_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PrefsTest, FixturesReencodeByteForByte) {
  for (const char* name : {"prefs_full.json", "prefs_new.json"}) {
    const std::string fixture = ReadFixture(name);
    auto [p, err] = PrefsFromBytes(fixture);
    ASSERT_FALSE(err) << name << ": " << err.Text();
    // Decoding and re-encoding must reproduce the fixture exactly, so ToBytes fixes key order,
    // indentation and spacing.
    EXPECT_EQ(p.ToBytes(), fixture) << name;
    Prefs back;
    // ToBytes output also decodes through the generic Unmarshal into an equal record.
    ASSERT_FALSE(base::Unmarshal(p.ToBytes(), back));
    EXPECT_TRUE(back.Equals(p)) << name;
  }
  EXPECT_EQ(NewPrefs().ToBytes(), ReadFixture("prefs_new.json"));
  EXPECT_TRUE(Logged().empty());
}

TEST_F(PrefsTest, NewRecordTextForms) {
  Prefs p = NewPrefs();
  // The OS name picks fields: here only linux adds routes and nf. Pretty uses the build's own OS
  // name.
  EXPECT_EQ(p.pretty("darwin"), "Prefs{ra=true dns=true want=false Persist=nil}");
  EXPECT_EQ(p.pretty("linux"), "Prefs{ra=true dns=true want=false routes=[] nf=on Persist=nil}");
  EXPECT_EQ(p.Pretty(), p.pretty(buildcfg::kOSName));
  EXPECT_EQ(base::Sprintf("%v", p), p.Pretty());
}

TEST_F(PrefsTest, FullRecordTextForm) {
  auto [p, err] = PrefsFromBytes(ReadFixture("prefs_full.json"));
  ASSERT_FALSE(err);
  const std::string persist = R"(Persist{lm=[hSDwC], o=, n=[3p7bf] u="alice@example.com"})";
  EXPECT_EQ(p.pretty("darwin"),
            "Prefs{ra=true mesh=false dns=true want=true ssh=true server=true notepad=true "
            "shields=true exit=100.88.1.2 lan=true routes=[10.0.0.0/8 0.0.0.0/0 ::/0] snat=true "
            "tags=tag:laptop,tag:dev url=\"https://control.example.net\" host=\"work-laptop\" "
            "op=\"alice\" " +
                persist + "}");
  // The linux form equals the darwin form plus nf=nodivert between tags and url.
  EXPECT_EQ(p.pretty("linux"),
            "Prefs{ra=true mesh=false dns=true want=true ssh=true server=true notepad=true "
            "shields=true exit=100.88.1.2 lan=true routes=[10.0.0.0/8 0.0.0.0/0 ::/0] snat=true "
            "tags=tag:laptop,tag:dev nf=nodivert url=\"https://control.example.net\" "
            "host=\"work-laptop\" op=\"alice\" " +
                persist + "}");
  // The text form never carries key material.
  for (const std::string& text : {p.Pretty(), base::Sprintf("%v %+v %#v", p, p, *p.Persist)}) {
    // Fragments of the fixture's key text must appear in no form, including the %+v and %#v forms
    // of Persist.
    EXPECT_EQ(text.find("77076d"), std::string::npos);
    EXPECT_EQ(text.find("5dab08"), std::string::npos);
  }
}

TEST_F(PrefsTest, TextFormParts) {
  Prefs p = NewPrefs();
  p.ExitNodeID = "nX";
  p.NoSNAT = true;
  // A control URL equal to the build's default is not printed.
  p.ControlURL = std::string(buildcfg::kDefaultControlURL);
  p.LoggedOut = true;
  p.Persist = Persist{};
  EXPECT_EQ(p.pretty("darwin"),
            "Prefs{ra=true dns=true want=false loggedout=true exit=nX lan=false snat=false "
            "Persist{lm=, o=, n= u=\"\"}}");
  p.ExitNodeIP = Addr::MustParse("fd5e::1");
  p.ExitNodeAllowLANAccess = true;
  EXPECT_NE(p.pretty("darwin").find("exit=fd5e::1 lan=true "), std::string::npos)
      << "the address wins over the id";
  Prefs q;
  // A zero record prints every flag false and nf=off on linux, where NewPrefs gives nf=on.
  EXPECT_EQ(q.pretty("darwin"), "Prefs{ra=false mesh=false dns=false want=false Persist=nil}");
  EXPECT_EQ(q.pretty("linux"),
            "Prefs{ra=false mesh=false dns=false want=false routes=[] nf=off Persist=nil}");
}

TEST_F(PrefsTest, NetfilterModeNames) {
  EXPECT_EQ(ToString(NetfilterMode::kOff), "off");
  EXPECT_EQ(ToString(NetfilterMode::kNoDivert), "nodivert");
  EXPECT_EQ(ToString(NetfilterMode::kOn), "on");
  EXPECT_EQ(ToString(static_cast<NetfilterMode>(3)), "???");
  EXPECT_EQ(base::Sprintf("%v", static_cast<NetfilterMode>(-1)), "???");
}

TEST_F(PrefsTest, ApplyEditsTakesOnlyFlaggedFields) {
  auto [base_prefs, err] = PrefsFromBytes(ReadFixture("prefs_full.json"));
  ASSERT_FALSE(err);

  MaskedPrefs want_off;
  want_off.Prefs.WantRunning = false;
  want_off.WantRunningSet = true;
  Prefs p = base_prefs.Clone();
  p.ApplyEdits(want_off);
  EXPECT_FALSE(p.WantRunning);
  p.WantRunning = true;
  EXPECT_TRUE(p.Equals(base_prefs))
      << "nothing else changed, though the edit's other fields are empty";

  MaskedPrefs all;
  all.Prefs = NewPrefs();
  all.Prefs.Hostname = "edited";
  all.Prefs.AdvertiseTags = base::List<std::string>{"tag:x"};
  all.Prefs.Persist = Persist{};
  all.Prefs.Persist->LoginName = "intruder";
  // All nineteen edit flags are set; none of them covers Persist.
  for (auto* flag :
       {&all.ControlURLSet, &all.RouteAllSet, &all.AllowSingleHostsSet, &all.ExitNodeIDSet,
        &all.ExitNodeIPSet, &all.ExitNodeAllowLANAccessSet, &all.CorpDNSSet, &all.RunSSHSet,
        &all.WantRunningSet, &all.LoggedOutSet, &all.ShieldsUpSet, &all.AdvertiseTagsSet,
        &all.HostnameSet, &all.NotepadURLsSet, &all.ForceDaemonSet, &all.AdvertiseRoutesSet,
        &all.NoSNATSet, &all.NetfilterModeSet, &all.OperatorUserSet}) {
    *flag = true;
  }
  p = base_prefs.Clone();
  p.ApplyEdits(all);
  Prefs expect = all.Prefs.Clone();
  // The expected result is the edit's record with the target's own Persist.
  expect.Persist = base_prefs.Persist;
  EXPECT_TRUE(p.Equals(expect)) << p.Pretty();
  EXPECT_EQ(p.Persist->LoginName, "alice@example.com") << "an edit never changes Persist";

  MaskedPrefs one;
  one.Prefs.AdvertiseRoutes = Routes({"192.168.0.0/24"});
  one.AdvertiseRoutesSet = true;
  p = base_prefs.Clone();
  // The free function edits through a pointer, like the member.
  ApplyEdits(&p, one);
  EXPECT_EQ(p.AdvertiseRoutes, Routes({"192.168.0.0/24"}));
  EXPECT_EQ(p.Hostname, "work-laptop");
}

TEST_F(PrefsTest, EditingAnAbsentRecordIsAProgrammingError) {
  EXPECT_DEATH(ApplyEdits(nullptr, MaskedPrefs{}), "can't edit nil Prefs");
}

TEST_F(PrefsTest, MaskedPrefsTextForm) {
  // A null pointer prints as <nil> inside the braces.
  EXPECT_EQ(Pretty(static_cast<const MaskedPrefs*>(nullptr)), "MaskedPrefs{<nil>}");
  MaskedPrefs m;
  EXPECT_EQ(m.Pretty(), "MaskedPrefs{}");
  m.ControlURLSet = true;
  m.Prefs.ExitNodeID = "n1";
  m.ExitNodeIDSet = true;
  m.ExitNodeIPSet = true;
  m.Prefs.WantRunning = true;
  m.WantRunningSet = true;
  m.Prefs.AdvertiseTags = base::List<std::string>{"a", "b\"c"};
  m.AdvertiseTagsSet = true;
  m.Prefs.AdvertiseRoutes = Routes({"10.0.0.0/8"});
  m.AdvertiseRoutesSet = true;
  m.Prefs.NetfilterMode = NetfilterMode::kNoDivert;
  m.NetfilterModeSet = true;
  m.Prefs.Hostname = "not shown";
  EXPECT_EQ(
      m.Pretty(),
      "MaskedPrefs{ControlURL=\"\" ExitNodeID=\"n1\" ExitNodeIP=invalid IP WantRunning=true "
      "AdvertiseTags=[\"a\" \"b\\\"c\"] AdvertiseRoutes=[10.0.0.0/8] NetfilterMode=nodivert}");
  EXPECT_EQ(base::Sprintf("%v", m), m.Pretty());
}

TEST_F(PrefsTest, MaskedPrefsJson) {
  MaskedPrefs m;
  m.Prefs.WantRunning = true;
  m.WantRunningSet = true;
  m.ExitNodeIDSet = true;
  const std::string json = *base::Marshal(m);
  // Every Prefs field is written whatever the flags, while only the flags that are true follow,
  // after the fields.
  EXPECT_EQ(json,
            R"({"ControlURL":"","RouteAll":false,"AllowSingleHosts":false,"ExitNodeID":"",)"
            R"("ExitNodeIP":"","ExitNodeAllowLANAccess":false,"CorpDNS":false,"RunSSH":false,)"
            R"("WantRunning":true,"LoggedOut":false,"ShieldsUp":false,"AdvertiseTags":null,)"
            R"("Hostname":"","NotepadURLs":false,"AdvertiseRoutes":null,"NoSNAT":false,)"
            R"("NetfilterMode":0,"Config":null,"ExitNodeIDSet":true,"WantRunningSet":true})");
  MaskedPrefs back;
  ASSERT_FALSE(base::Unmarshal(json, back));
  EXPECT_EQ(back, m);
}

TEST_F(PrefsTest, DecodingRules) {
  {
    // Empty input gives NewPrefs and no error.
    auto [p, err] = PrefsFromBytes("");
    EXPECT_FALSE(err);
    EXPECT_TRUE(p.Equals(NewPrefs()));
  }
  {
    auto [p, err] = PrefsFromBytes("{}");
    EXPECT_FALSE(err);
    EXPECT_TRUE(p.Equals(NewPrefs()));
    EXPECT_FALSE(p.WantRunning);
  }
  {
    // The older format: a bare identity record.
    auto [p, err] = PrefsFromBytes(
        R"({"PrivateNodeKey":"privkey:5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb","LoginName":"bob@example.com"})");
    EXPECT_FALSE(err);
    ASSERT_TRUE(p.Persist.has_value());
    EXPECT_EQ(p.Persist->LoginName, "bob@example.com");
    EXPECT_FALSE(p.Persist->PrivateNodeKey.IsZero());
    // The identity goes into Persist, and every other field keeps the NewPrefs defaults.
    Prefs expect = NewPrefs();
    expect.Persist = p.Persist;
    EXPECT_TRUE(p.Equals(expect));
  }
  {
    // An identity without a provider or login name is read as preferences.
    auto [p, err] = PrefsFromBytes(R"({"Provider":"","WantRunning":true})");
    EXPECT_FALSE(err);
    // With no Persist made from it, the keys are read as ordinary preference fields.
    EXPECT_FALSE(p.Persist.has_value());
    EXPECT_TRUE(p.WantRunning);
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(PrefsTest, DecodingFailureIsLoggedWithoutTheInput) {
  const std::string secret =
      "privkey:5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  auto [p, err] = PrefsFromBytes(
      R"({"WantRunning":true,"Hostname":7,"Config":{"PrivateNodeKey":")" + secret + R"("}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number into Go struct field Prefs.Hostname of type string");
  EXPECT_TRUE(p.WantRunning) << "the partly decoded record comes back";
  ASSERT_EQ(Logged().size(), 1u);
  // The logged line carries only the error text, which names the field and not the input.
  EXPECT_EQ(Logged()[0], "Prefs parse: " + err.Text() + "\n");

  ClearLogged();
  // The input stops inside the secret string, so it is truncated JSON.
  auto [q, err2] = PrefsFromBytes("{\"WantRunning\":true, \"Hostname\": \"" + secret);
  ASSERT_TRUE(err2);
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_EQ(Logged()[0].rfind("Prefs parse: json: ", 0), 0u) << Logged()[0];
  // Even for truncated input, the log line must not contain the key text.
  EXPECT_EQ(Logged()[0].find("5dab08"), std::string::npos);
}

TEST_F(PrefsTest, EqualsAndClone) {
  auto [p, err] = PrefsFromBytes(ReadFixture("prefs_full.json"));
  ASSERT_FALSE(err);
  Prefs c = p.Clone();
  EXPECT_TRUE(c.Equals(p));
  c.AdvertiseRoutes[1] = Prefix::MustParse("0.0.0.0/1");
  EXPECT_FALSE(c.Equals(p)) << "changing one list element";
  EXPECT_EQ(p.AdvertiseRoutes[1], Prefix::MustParse("0.0.0.0/0")) << "the clone has its own list";
  c = p.Clone();
  c.AdvertiseTags[0] = "tag:other";
  EXPECT_FALSE(c.Equals(p));
  c = p.Clone();
  c.AdvertiseTags.pop_back();
  EXPECT_FALSE(c.Equals(p)) << "lengths differ";
  c = p.Clone();
  // A freshly generated key makes the cloned Persist differ.
  c.Persist->OldPrivateNodeKey = types::key::NodePrivate::Generate();
  EXPECT_FALSE(c.Equals(p));
  EXPECT_FALSE(p.Persist->LoginName.empty());
  c = p.Clone();
  c.Persist.reset();
  EXPECT_FALSE(c.Equals(p));
  c = p.Clone();
  c.ExitNodeIP = Addr();
  EXPECT_FALSE(c.Equals(p));

  // A nil list equals an empty one: lists compare element by element.
  Prefs a = NewPrefs(), b = NewPrefs();
  b.AdvertiseTags = base::List<std::string>::Empty();
  EXPECT_TRUE(a.Equals(b));

  // Two null pointers are equal, and a null and a non-null pointer are not, in either order.
  EXPECT_TRUE(Equals(static_cast<const Prefs*>(nullptr), nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_FALSE(Equals(nullptr, &a));
  // Cloning a null pointer gives an empty optional.
  EXPECT_FALSE(Clone(static_cast<const Prefs*>(nullptr)).has_value());
  EXPECT_TRUE(Clone(&p)->Equals(p));
  EXPECT_TRUE(Equals(static_cast<const Persist*>(nullptr), nullptr));
  EXPECT_FALSE(Equals(&*p.Persist, nullptr));
  EXPECT_TRUE(Clone(&*p.Persist)->Equals(*p.Persist));
}

TEST_F(PrefsTest, IsEmpty) {
  EXPECT_TRUE(Prefs{}.IsEmpty());
  EXPECT_TRUE(IsEmpty(nullptr));
  // A zero record and a null pointer count as empty, while NewPrefs sets defaults, so it does not.
  EXPECT_FALSE(NewPrefs().IsEmpty()) << "a new record is not empty";
  Prefs p;
  p.Persist = Persist{};
  // Any Persist, even an empty one, makes the record non-empty.
  EXPECT_FALSE(p.IsEmpty());
}

TEST_F(PrefsTest, ExitNodeOperations) {
  Prefs p = NewPrefs();
  EXPECT_FALSE(p.AdvertisesExitNode());
  EXPECT_FALSE(AdvertisesExitNode(nullptr));
  p.AdvertiseRoutes = Routes({"::/0"});
  EXPECT_FALSE(p.AdvertisesExitNode()) << "only one of the two";
  p.AdvertiseRoutes = Routes({"::/0", "10.0.0.0/8", "0.0.0.0/0"});
  // Both default routes must be present, in any order and among other routes.
  EXPECT_TRUE(p.AdvertisesExitNode());
  p.AdvertiseRoutes = Routes({"::/0", "0.0.0.1/0"});
  EXPECT_FALSE(p.AdvertisesExitNode()) << "exact prefixes only";

  p.AdvertiseRoutes = Routes({"10.0.0.0/8", "::/0"});
  p.SetAdvertiseExitNode(true);
  EXPECT_EQ(p.AdvertiseRoutes, Routes({"10.0.0.0/8", "0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(p.AdvertisesExitNode());
  p.SetAdvertiseExitNode(false);
  EXPECT_EQ(p.AdvertiseRoutes, Routes({"10.0.0.0/8"}));
  p.AdvertiseRoutes = Routes({"0.0.0.1/0", "192.168.1.0/24"});
  p.SetAdvertiseExitNode(false);
  // Turning it off removes every /0 prefix, even one that is not an exact default route.
  EXPECT_EQ(p.AdvertiseRoutes, Routes({"192.168.1.0/24"})) << "every /0 goes";
  Prefs q = NewPrefs();
  q.SetAdvertiseExitNode(false);
  EXPECT_TRUE(q.AdvertiseRoutes.IsNil()) << "a nil list stays nil";
  // The untouched nil list still encodes as null.
  EXPECT_NE(q.ToBytes().find("\"AdvertiseRoutes\": null"), std::string::npos);
  SetAdvertiseExitNode(nullptr, true);  // does nothing

  p.ExitNodeID = "n1";
  p.ExitNodeIP = Addr::MustParse("100.64.0.1");
  // ClearExitNode clears both the id and the address.
  p.ClearExitNode();
  EXPECT_EQ(p.ExitNodeID, "");
  EXPECT_FALSE(p.ExitNodeIP.IsValid());
}

TEST_F(PrefsTest, SshAndUrls) {
  Prefs p = NewPrefs();
  p.RunSSH = true;
  // SSH should run only when RunSSH and WantRunning are both true.
  EXPECT_FALSE(p.ShouldSSHBeRunning());
  p.WantRunning = true;
  EXPECT_TRUE(p.ShouldSSHBeRunning());
  p.RunSSH = false;
  EXPECT_FALSE(p.ShouldSSHBeRunning());

  EXPECT_EQ(p.ControlURLOrDefault(), buildcfg::kDefaultControlURL);
  p.ControlURL = "https://elsewhere.example";
  EXPECT_EQ(p.ControlURLOrDefault(), buildcfg::kDefaultControlURL) << "always the default";
  // The default is one of the product's own servers, so the admin console is shown.
  EXPECT_EQ(p.AdminPageURL(), buildcfg::kAdminURL);
}

}  // namespace
}  // namespace lm::ipn
