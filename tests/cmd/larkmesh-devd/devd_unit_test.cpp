// devd's pieces on their own: flags, durations, HTTP parsing, scenarios, the
// network it builds and the command decoder.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "cmd/larkmesh-devd/backend.h"
#include "cmd/larkmesh-devd/devd.h"
#include "cmd/larkmesh-devd/endpoint.h"
#include "cmd/larkmesh-devd/http.h"
#include "cmd/larkmesh-devd/world.h"
#include "safesocket/safesocket.h"

namespace lm::cmd::larkmesh_devd {
namespace {

using namespace std::chrono_literals;

// One argument list covers every flag. It mixes `--flag value`, `--flag=value` and single-dash
// `-system-dir=/s`, so all three spellings reach the same fields. Boolean fault flags such as
// `--fault-oversized-frame` take no value.
TEST(ParseArgs, Flags) {
  auto o = ParseArgs({"--socket",
                      "/tmp/x.sock",
                      "--scenario=office",
                      "--tcp",
                      "0",
                      "--proof-dir",
                      "/p",
                      "-system-dir=/s",
                      "--web",
                      "8088",
                      "--churn",
                      "1.5s",
                      "--chatter",
                      "2000",
                      "--seed",
                      "9",
                      "--socket-mode",
                      "0660",
                      "--fault-version",
                      "v0",
                      "--fault-error",
                      "boom",
                      "--fault-drop-after",
                      "3",
                      "--fault-oversized-frame",
                      "--fault-slow",
                      "250ms"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->socket_path, "/tmp/x.sock");
  EXPECT_EQ(o->scenario_path, "office");
  EXPECT_EQ(o->tcp_port, 0);
  EXPECT_EQ(o->proof_dir, "/p");
  EXPECT_EQ(o->system_dir, "/s");
  EXPECT_EQ(o->web_port, 8088);
  // Durations go through ParseDuration, so "1.5s" becomes 1500ms and "250ms" stays 250ms.
  EXPECT_EQ(o->churn, 1500ms);
  EXPECT_EQ(o->chatter, 2000);
  EXPECT_EQ(o->seed, 9u);
  // The mode is read as octal: "0660" compares equal to the octal literal 0660, not to decimal
  // 660.
  EXPECT_EQ(o->socket_mode, 0660u);
  EXPECT_EQ(o->faults.version, "v0");
  EXPECT_EQ(o->faults.error_message, "boom");
  EXPECT_EQ(o->faults.drop_after, 3);
  EXPECT_TRUE(o->faults.oversized_frame);
  EXPECT_EQ(o->faults.slow, 250ms);
  EXPECT_FALSE(o->help);

  // With no arguments the socket path falls back to the safesocket default, and the mode to 0600.
  auto def = ParseArgs({});
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->socket_path, safesocket::DefaultSocketPath());
  EXPECT_EQ(def->socket_mode, 0600u);
  EXPECT_FALSE(def->tcp_port);
  EXPECT_FALSE(def->churn);
  // Both `--help` and `-h` set help; the result is dereferenced directly because the help flag
  // alone parses successfully.
  EXPECT_TRUE(ParseArgs({"--help"})->help);
  EXPECT_TRUE(ParseArgs({"-h"})->help);
}

// Each bad argument list must fail with a message that starts with the given text, so messages may
// carry more detail after it.
TEST(ParseArgs, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Port 65536 is one past the largest TCP port while 0 is accepted. "0999" fails because 9 is not
  // an octal digit. `--fault-drop-after` rejects 0. `--proof-dir` alone fails because it depends
  // on `--tcp`.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: --nope"},
      {{"--socket"}, "flag needs an argument: --socket"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--tcp", "65536"}, "invalid value \"65536\" for flag --tcp"},
      {{"--tcp", "x"}, "invalid value \"x\" for flag --tcp"},
      {{"--socket-mode", "0999"}, "invalid value \"0999\" for flag --socket-mode"},
      {{"--churn", "5 minutes"}, "flag --churn: invalid duration \"5 minutes\""},
      {{"--fault-drop-after", "0"}, "invalid value \"0\" for flag --fault-drop-after"},
      {{"--proof-dir", "/p"}, "--proof-dir and --system-dir need --tcp"},
      {{"--scenario", "home", "--generate", "10"}, "--scenario and --generate cannot be used"},
      {{"--help=maybe"}, "invalid boolean value \"maybe\" for flag --help"},
  };
  for (const auto& c : cases) {
    auto o = ParseArgs(c.args);
    ASSERT_FALSE(o.ok()) << c.args[0];
    EXPECT_TRUE(o.error().Text().starts_with(c.error)) << o.error().Text();
  }
  // The usage text must list the fault flags too, not only the ordinary ones.
  EXPECT_NE(Usage().find("--fault-oversized-frame"), std::string::npos);
}

// Accepted forms follow Go's duration syntax. A unit is required except for a bare "0", units can
// be chained as in "2h45m" and "1m30s", and fractions are allowed. Negative values, inner spaces
// and the empty string are rejected.
TEST(ParseDuration, GoSyntax) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"0", 0ns},          {"300ms", 300ms},    {"1.5s", 1500ms},      {"2h45m", 2h + 45min},
      {"10us", 10us},      {"7ns", 7ns},        {"1m30s", 90s},        {"", std::nullopt},
      {"5", std::nullopt}, {"s", std::nullopt}, {"-1s", std::nullopt}, {"3 s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // A case without a wanted value expects failure; otherwise the parsed value must match
    // exactly.
    EXPECT_EQ(d.ok(), c.want.has_value()) << c.text;
    if (d.ok() && c.want) {
      EXPECT_EQ(*d, *c.want) << c.text;
    }
  }
}

// StartsLikeHTTP sees only the first four bytes and is case-sensitive, so "get " fails it while
// IsRequestLine still accepts the line. "GE" is too short for either check.
TEST(HTTP, RequestLines) {
  struct Case {
    const char* text;
    bool first4_http;
    bool request_line;
  };
  // A request line needs exactly three space-separated parts and an HTTP/1.x version, so "/a b"
  // and "HTTP/2" fail. The line ending is optional, as "POST / HTTP/1.0" shows.
  const Case cases[] = {
      {"GET /localapi/v0/status HTTP/1.1\r\n", true, true},
      {"CONNECT log.example:443 HTTP/1.0\r\n", true, true},
      {"POST / HTTP/1.0", true, true},
      {"GET /a b HTTP/1.1", true, false},
      {"GET / HTTP/2", true, false},
      {"get / HTTP/1.1", false, true},
      {"\x10\x00\x00\x00{}", false, false},
      {"0123abcdef\n", false, false},
      {"GE", false, false},
  };
  for (const auto& c : cases) {
    std::string_view t = c.text;
    // This literal holds embedded NUL bytes, so a string_view built from the bare pointer would
    // stop after its first byte. The explicit length 6 keeps the four leading bytes and the "{}".
    if (t.starts_with('\x10')) t = std::string_view(c.text, 6);
    EXPECT_EQ(StartsLikeHTTP(t.substr(0, 4)), c.first4_http) << c.text;
    EXPECT_EQ(IsRequestLine(t), c.request_line) << c.text;
  }
}

// A request sent through a socket pair and read back.
base::Result<HttpRequest> ReadFrom(std::string_view wire, std::string* rest = nullptr) {
  // The writer and reader run on a connected Unix socket pair, so ReadHttpRequest parses through
  // the real BufReader path rather than from a string.
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  auto a = std::make_shared<safesocket::Conn>(sv[0]);
  auto b = std::make_shared<safesocket::Conn>(sv[1]);
  // The writer runs on its own thread so a request larger than the socket buffer cannot block the
  // reader. Shutting down the write half gives the reader end of file once the bytes run out.
  std::thread w([&] {
    (void)a->Write(wire);
    ::shutdown(a->fd(), SHUT_WR);
  });
  BufReader r(b);
  auto req = ReadHttpRequest(r);
  // Whatever BufReader read past the request stays in its buffer and is handed back here.
  if (rest) *rest = r.TakeBuffered();
  // The join comes before returning because the thread captures `wire` and `a` by reference.
  w.join();
  return req;
}

TEST(HTTP, ReadRequest) {
  std::string rest;
  // The header names differ in case, and the authorization value has two leading spaces and a
  // trailing one. Content-Length 5 takes "hello" as the body and leaves "tail" unread.
  auto req = ReadFrom(
      "POST /x?y=1 HTTP/1.1\r\nHost: local-larkmesh.sock\r\nauthorization:  Basic OnNlY3JldA== \r\n"
      "Content-Length: 5\r\n\r\nhellotail",
      &rest);
  ASSERT_TRUE(req.ok()) << req.error().Text();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/x?y=1");
  EXPECT_EQ(req->Path(), "/x");
  EXPECT_EQ(req->proto, "HTTP/1.1");
  EXPECT_EQ(req->body, "hello");
  // Header lookup ignores case, and the returned value is trimmed of surrounding spaces.
  EXPECT_EQ(req->Header("AUTHORIZATION"), "Basic OnNlY3JldA==");
  // Bytes after the declared body are not consumed; they remain in the reader for a following
  // request.
  EXPECT_EQ(rest, "tail");
  // The test expects an empty user name and "secret" as the password, so a credential with an
  // empty user part is accepted.
  auto creds = ParseBasicAuth(req->Header("Authorization"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->first, "");
  EXPECT_EQ(creds->second, "secret");

  struct Case {
    std::string wire;
    const char* error;
  };
  // Failures covered: a header without a colon, a first line that is not a request line, a huge or
  // negative Content-Length, a chunked body, and a header block over the size limit. Also covered
  // is end of file either before the blank line or before the full body, here 5 of 10 bytes.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "malformed header line"},
      {"BROKEN\r\n\r\n", "malformed request line"},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", "request body too large"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "chunked request bodies"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "request headers too large"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "unexpected EOF"},
  };
  // Each case fails, and its message must start with the listed text.
  for (const auto& c : cases) {
    auto r = ReadFrom(c.wire);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
  // ParseBasicAuth rejects another scheme, a payload that is not base64, and decoded text without
  // a colon separator.
  EXPECT_FALSE(ParseBasicAuth("Bearer abc"));
  EXPECT_FALSE(ParseBasicAuth("Basic !!!"));
  EXPECT_FALSE(ParseBasicAuth("Basic bm9jb2xvbg=="));  // "nocolon"
}

TEST(HTTP, Responses) {
  EXPECT_EQ(FormatHttpResponse(JSONError(403, "no <token>")),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n{\"Error\":\"no \\u003ctoken\\u003e\"}\n");
  // Strings of different length compare unequal, as in the "abcd" case.
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  // A token is 64 lowercase hex characters, and two calls give different tokens.
  std::string t = RandomToken();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, RandomToken());
}

// Names without a path load built-in scenarios with fixed peer counts; every built-in carries a
// description.
TEST(Scenario, BuiltinsLoad) {
  struct Case {
    const char* name;
    size_t peers;
  };
  for (const Case& c : {Case{"home", 8}, Case{"office", 300}, Case{"large", 5000}}) {
    auto s = LoadScenario(c.name);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->peers.size(), c.peers) << c.name;
    EXPECT_FALSE(s->description.empty());
  }
  // The built-in names come back in this fixed order.
  EXPECT_EQ(BuiltinScenarioNames(), (std::vector<std::string>{"home", "office", "large"}));
  // For a path that cannot be read, the error must include the path.
  auto missing = LoadScenario("/nonexistent/scenario.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("/nonexistent/scenario.json"), std::string::npos);
}

// An empty object still yields one user, a self node owned by that user with at least one address,
// and a logged-in "page" login mode.
TEST(Scenario, DefaultsForAnEmptyFile) {
  auto s = ParseScenario("{}");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->users.size(), 1u);
  EXPECT_EQ(s->self.user, s->users[0].id);
  EXPECT_FALSE(s->self.addresses.empty());
  EXPECT_EQ(s->login.mode, "page");
  EXPECT_TRUE(s->login.loggedIn);
}

// Each invalid scenario must fail with a message starting with the listed text; the "scenario: "
// prefix is common to all of them. Checks cover peers, routes, users, login mode, durations,
// generate bounds, and duplicate addresses or DNS names.
TEST(Scenario, Errors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.300"]}]})", "scenario: peer \"a\": "},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "user": 5}]})",
       "scenario: peer \"a\": unknown user 5"},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"]},
                     {"name": "a", "addresses": ["100.64.0.3"]}]})",
       "scenario: peer name \"a\" appears twice"},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "path": "direct"}]})",
       "scenario: peer \"a\": a direct path needs an endpoint"},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "path": "wormhole"}]})",
       "scenario: peer \"a\": path \"wormhole\""},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "routes": ["10.0.0.0"]}]})",
       "scenario: peer \"a\": route \"10.0.0.0\""},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "lastSeen": "yesterday"}]})",
       "scenario: peer \"a\": lastSeen: \"yesterday\" is neither"},
      {R"({"peers": [{"name": "a", "addresses": []}]})", "scenario: peer \"a\": no addresses"},
      {R"({"peers": [{"addresses": ["100.64.0.2"]}]})", "scenario: peer without a name"},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "relay": 9}]})",
       "scenario: peer \"a\": unknown relay 9"},
      {R"({"login": {"mode": "magic"}})", "scenario: login mode \"magic\""},
      {R"({"startDelay": "soon"})", "scenario: startDelay: invalid duration"},
      {R"({"users": [{"id": 0, "loginName": "x"}]})", "scenario: user \"x\": id 0"},
      {R"({"users": [{"id": 9223372036854775807, "loginName": "x"}], "generate": {"peers": 1}})",
       "scenario: user \"x\": id above 9007199254740992"},
      {R"({"generate": {"peers": 9001}})", "scenario: generate peers: want 0 to 9000"},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"], "routes": ["0.0.0.0/0"]}]})",
       "scenario: peer \"a\": route \"0.0.0.0/0\": use \"exitNode\" instead"},
      {R"({"peers": [{"name": "a", "addresses": ["100.64.0.2"]},
                     {"name": "b", "addresses": ["100.64.0.2/32"]}]})",
       "scenario: address 100.64.0.2 of \"b\" is also \"a\"'s"},
      {R"({"peers": [{"name": "Alice Laptop", "addresses": ["100.64.0.2"]},
                     {"name": "alice-laptop", "addresses": ["100.64.0.3"]}]})",
       "scenario: \"Alice Laptop\" and \"alice-laptop\" have the same DNS name \"alice-laptop\""},
      {R"({"peers": 3})", "scenario: json: cannot unmarshal number"},
      {R"({"peers": [)", "scenario: "},
  };
  for (const auto& c : cases) {
    auto s = ParseScenario(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
  }
}

TEST(Scenario, GeneratedPeersTakeNoListedAddressOrName) {
  // Listed peers written the way generated ones are made: the generated ones
  // go around them (an address is an address, with or without "/32").
  auto s = ParseScenario(R"({"peers": [
      {"name": "x", "addresses": ["100.80.0.1/32", "fd7a:115c:a1e0::1:0"]},
      {"name": "Noah Workstation", "addresses": ["100.80.0.2"]}],
      "generate": {"peers": 300, "seed": 3}})");
  // Parsing would fail on a duplicate address or DNS name, as the Errors table shows, so success
  // means none of the 300 generated peers reused a listed peer's address or name.
  ASSERT_TRUE(s.ok()) << s.error().Text();
}

// Two generations with the same count and seed must match peer by peer.
TEST(Scenario, GeneratedPeersAreVariedAndRepeatable) {
  Scenario a = *GeneratedScenario(400, 3);
  Scenario b = *GeneratedScenario(400, 3);
  ASSERT_EQ(a.peers.size(), 400u);
  std::set<std::string> names, addrs, oses;
  int exits = 0, shared = 0, routers = 0, online = 0, direct = 0, relay = 0, local = 0;
  // The loop counts the kinds of peer that must all appear in a 400-peer map: exit nodes, shared
  // peers, subnet routers, direct and relayed paths, and ".local" host names.
  for (size_t i = 0; i < a.peers.size(); i++) {
    const auto& p = a.peers[i];
    EXPECT_EQ(p.name, b.peers[i].name);
    names.insert(p.name);
    addrs.insert(p.addresses[0]);
    oses.insert(p.os);
    exits += p.exitNode;
    shared += p.sharer != 0;
    routers += !p.routes.empty();
    online += p.online;
    direct += p.path == "direct";
    relay += p.path == "relay";
    local += p.hostName.ends_with(".local");
  }
  // Generated names and first addresses never repeat within one scenario.
  EXPECT_EQ(names.size(), 400u) << "names are unique";
  EXPECT_EQ(addrs.size(), 400u) << "addresses are unique";
  EXPECT_GE(oses.size(), 5u);
  EXPECT_GT(exits, 0);
  EXPECT_GT(shared, 0);
  EXPECT_GT(routers, 0);
  // Online status is mixed: more than 100 but fewer than all 400 peers are online.
  EXPECT_GT(online, 100);
  EXPECT_LT(online, 400);
  EXPECT_GT(direct, 0);
  EXPECT_GT(relay, 0);
  EXPECT_GT(local, 0);
  // A different seed must change the generated names; the first two are compared.
  Scenario c = *GeneratedScenario(400, 4);
  EXPECT_NE(c.peers[0].name + c.peers[1].name, a.peers[0].name + a.peers[1].name);
}

// The test builds the home scenario's world and takes its network map, then checks per-peer fields
// and a round trip through the map decoder.
TEST(World, NetworkMapOfTheHomeScenario) {
  auto s = LoadScenario("home");
  ASSERT_TRUE(s.ok());
  World w = World::Build(*s, 1);
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.AdvertiseRoutes = {net::netaddr::Prefix::MustParse("10.1.0.0/16")};
  SelfView self;
  self.prefs = &prefs;
  self.running = true;
  auto nm = w.NetMap(self);
  ASSERT_EQ(nm.Peers.size(), 8u);

  // This looks a peer up by ComputedName. When the name is missing it records a failure and
  // returns the first peer, so the checks that follow still run.
  auto find = [&](std::string_view name) -> const controlcfg::Node& {
    for (const auto& p : nm.Peers) {
      if (p.ComputedName == name) return p;
    }
    ADD_FAILURE() << name;
    return nm.Peers[0];
  };
  const auto& mac = find("Living-Room-Mac.local");
  EXPECT_EQ(mac.Name, "living-room-mac.chen-home.larkmesh.net.");
  int defaults = 0;
  // The Mac is expected to carry exactly two zero-bit prefixes among its allowed IPs.
  for (const auto& p : mac.AllowedIPs) defaults += p.Bits() == 0;
  EXPECT_EQ(defaults, 2);
  // ComputedName and Hostinfo keep the non-ASCII host name as written, while Name is a separate
  // ASCII DNS name under the network's domain.
  const auto& ipad = find("妈妈的iPad");
  EXPECT_EQ(ipad.Hostinfo->Hostname, "妈妈的iPad");
  EXPECT_EQ(ipad.Name, "mama-ipad.chen-home.larkmesh.net.");
  const auto& friendly = find("li-lei-workstation");
  // The shared peer reports its sharer's user id and is flagged in Hostinfo as a sharee node.
  EXPECT_EQ(friendly.Sharer, 2001);
  EXPECT_TRUE(friendly.Hostinfo->ShareeNode);
  const auto& pc = find("dad-windows-pc");
  EXPECT_EQ(pc.Online, false);
  EXPECT_TRUE(pc.LastSeen.has_value());
  // An offline peer still has a last-seen time. ComputedNameWithHost appends the host name in
  // parentheses.
  EXPECT_EQ(pc.ComputedNameWithHost, "dad-windows-pc (DESKTOP-7QK2M1R)");
  const auto& nas = find("home-nas");
  ASSERT_EQ(nas.PrimaryRoutes.size(), 1u);
  EXPECT_EQ(nas.PrimaryRoutes[0].String(), "192.168.1.0/24");

  ASSERT_TRUE(nm.SelfNode);
  EXPECT_EQ(nm.SelfNode->PrimaryRoutes.size(), 1u);
  EXPECT_EQ(nm.Hostinfo.NetInfo->PreferredZARO, 1);
  EXPECT_EQ(nm.UserProfiles.size(), 3u);
  ASSERT_TRUE(nm.ZAROMap);
  EXPECT_EQ(nm.ZAROMap->Regions.size(), 3u);

  // The map survives the program's own decoder unchanged.
  auto text = types::netmap::Marshal(nm);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  types::netmap::NetworkMap back;
  // Unmarshal returns an error value that tests false on success, hence ASSERT_FALSE. The decoded
  // map must then compare equal to the original.
  ASSERT_FALSE(types::netmap::Unmarshal(*text, back));
  EXPECT_EQ(back, nm);
}

TEST(World, TheLargestGeneratedMapFitsInOneFrame) {
  // The largest count the generator allows, whose bound the Errors table probes at 9001, is used
  // to build the biggest possible map.
  auto s = ParseScenario(base::Sprintf(R"({"generate": {"peers": %d}})", kMaxGenerated));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  World w = World::Build(*s, 1);
  ipn::Prefs prefs = ipn::NewPrefs();
  SelfView self;
  self.prefs = &prefs;
  self.running = true;
  ipn::Notify n;
  n.NetMap = std::make_shared<types::netmap::NetworkMap>(w.NetMap(self));
  auto body = base::Marshal(n);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_GE(n.NetMap->Peers.size(), size_t{kMaxGenerated});
  // The marshalled notification carrying that map must stay below the largest message size, so it
  // can travel in one frame.
  EXPECT_LT(body->size(), ipn::kMaxMessageSize);
  std::printf("a %zu-peer map notification is %zu bytes\n", n.NetMap->Peers.size(), body->size());
}

// Two peers each carry the largest int64 byte count.
TEST(World, TrafficCountersStopAtTheLargestValue) {
  auto s = ParseScenario(R"({"peers": [
      {"name": "a", "addresses": ["100.64.0.2"], "rxBytes": 9223372036854775807},
      {"name": "b", "addresses": ["100.64.0.3"], "rxBytes": 9223372036854775807}]})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  World w = World::Build(*s, 1);
  // The engine's total received bytes stop at the int64 maximum instead of wrapping when the peers
  // are summed.
  EXPECT_EQ(BuildEngine(w).RBytes, std::numeric_limits<int64_t>::max());
}

// Seed 5 drives 200 churn steps. Each returns a description of one change, and the peer count must
// stay between 1 and the home scenario's 8.
TEST(World, ChurnChangesOnePeerAtATime) {
  auto s = LoadScenario("home");
  ASSERT_TRUE(s.ok());
  World w = World::Build(*s, 1);
  Rand r(5);
  std::set<std::string> kinds;
  for (int i = 0; i < 200; i++) {
    std::string what = w.Churn(r);
    for (std::string_view k :
         {"went offline", "came online", "switched to", "left the network", "joined again"}) {
      if (what.find(k) != std::string::npos) kinds.insert(std::string(k));
    }
    // Peers can leave and rejoin, but the count never exceeds the scenario's 8 nor drops below 1.
    EXPECT_LE(w.peers().size(), 8u);
    EXPECT_GE(w.peers().size(), 1u);
  }
  EXPECT_EQ(kinds.size(), 5u) << "every kind of change happens";
}

TEST(DecodeClientCommand, Table) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Only a JSON object is accepted; leading whitespace and `{}` pass. Null, arrays, empty input, a
  // wrong member type, a bad address, a /33 prefix, a non-timestamp expiry and invalid UTF-8 all
  // fail.
  const Case cases[] = {
      {R"({"Version":"v","AllowVersionSkew":false,"Quit":null,"Start":{"Opts":{"FrontendLogID":"",
          "StateKey":"","Prefs":null,"UpdatePrefs":null,"AuthKey":""}},"StartLoginInteractive":null,
          "Login":null,"Logout":null,"SetPrefs":null,"RequestEngineStatus":null,
          "RequestStatus":null})",
       true},
      {R"(  {"Logout":{}})", true},
      {"{}", true},
      {"null", false},
      {"[]", false},
      {"", false},
      {R"({"Logout":[]})", false},
      {R"({"SetPrefs":{"New":{"ExitNodeIP":"not an address"}}})", false},
      {R"({"Start":{"Opts":{"Prefs":{"AdvertiseRoutes":["10.0.0.0/33"]}}}})", false},
      {R"({"Login":{"access_token":"t","expiry":"tomorrow"}})", false},
      {"{\"Version\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeClientCommand(c.body);
    EXPECT_EQ(cmd.ok(), c.ok) << c.body << (cmd.ok() ? "" : ": " + cmd.error().Text());
  }
  // The first case is decoded again to check that a present Start yields a set field while a JSON
  // null leaves Quit unset.
  auto start = DecodeClientCommand(cases[0].body);
  ASSERT_TRUE(start.ok());
  EXPECT_TRUE(start->Start);
  EXPECT_FALSE(start->Quit);
}

// CommandText names the request kind and never prints token or key values.
TEST(CommandText, NamesTheRequestAndHidesTokens) {
  ipn::Command c;
  c.Login = ipn::Oauth2Token{"access-secret", "bearer", "refresh-secret", {}};
  std::string t = CommandText(c);
  // For Login, the token appears only as "<redacted>".
  EXPECT_EQ(t, "Login token=<redacted>");
  c = {};
  c.Start = ipn::StartArgs{};
  c.Start->Opts.AuthKey = "authkey-secret";
  c.Start->Opts.Prefs = ipn::NewPrefs();
  t = CommandText(c);
  EXPECT_TRUE(t.starts_with("Start Prefs{")) << t;
  // Start prints its preferences, but neither the auth key nor any other secret appears in the
  // text.
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
  // A command with no member set is reported as "(no request)".
  EXPECT_EQ(CommandText(ipn::Command{}), "(no request)");
}

}  // namespace
}  // namespace lm::cmd::larkmesh_devd
