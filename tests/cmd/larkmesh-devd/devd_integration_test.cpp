// devd driven through the program's own clients: BackendClient over the
// socket, safesocket::Connect (also its sandboxed route and its still-starting
// retries) and the local API's LocalClient.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "client/larkmesh/larkmesh.h"
#include "cmd/larkmesh-devd/devd_test_util.h"
#include "types/netmap/netmap.h"

namespace lm::cmd::larkmesh_devd {
namespace {

using namespace testutil;
using ipn::State;

// Every test starts as a front end that has been running for a while (no
// still-starting retries), with no sandboxed-daemon lookups outside its
// temporary directories.
class DevdTest : public ::testing::Test {
 protected:
  // An hour-old process start means Connect makes no still-starting retries. The system directory
  // lies inside scratch and is never created.
  void SetUp() override {
    safesocket::testing::SetProcessStart(std::chrono::steady_clock::now() - 1h);
    safesocket::testing::SetLsofCommand({"false"});
    safesocket::testing::SetSystemDir(scratch / "no-system-dir");
  }
  // Resets the process start and removes the still-starting hook, because
  // StillStartingFrontEndWaitsForALateDaemon changes both.
  void TearDown() override {
    safesocket::testing::SetProcessStart(std::chrono::steady_clock::now() - 1h);
    safesocket::testing::SetStillStartingTest(nullptr);
    safesocket::testing::SetLsofCommand({});
    safesocket::testing::SetSystemDir("");
  }
  TempDir scratch;
  // Holds the shared-directory variable at nullopt, so a test reaches the sandboxed route only
  // through its own Env.
  Env no_shared_dir{"LM_MACOS_CLI_SHARED_DIR", std::nullopt};
};

// Predicates for FrontEnd::Next: a notification carrying a network map, or one carrying prefs.
bool HasNetMap(const ipn::Notify& n) {
  return n.NetMap != nullptr;
}
bool HasPrefs(const ipn::Notify& n) {
  return n.Prefs.has_value();
}

// Linear search by computed name. It returns nullptr when no peer matches, and callers check for
// that before using the result.
const controlcfg::Node* PeerNamed(const types::netmap::NetworkMap& nm, std::string_view name) {
  for (const auto& p : nm.Peers) {
    if (p.ComputedName == name) return &p;
  }
  return nullptr;
}

bool Contains(const base::List<net::netaddr::Prefix>& l, std::string_view p) {
  for (const auto& x : l) {
    if (x.String() == p) return true;
  }
  return false;
}

TEST_F(DevdTest, StartSendsVersionPrefsStateAndNetMap) {
  Devd d;
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  // Waits, in this order, for prefs, Starting, Running and then a network map.
  auto prefs = fe->Next(HasPrefs, "prefs");
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(prefs->Prefs->Persist);
  EXPECT_EQ(prefs->Prefs->Persist->LoginName, "chen.jing@example.com");
  EXPECT_TRUE(prefs->BackendLogID.has_value());
  ASSERT_TRUE(fe->NextState(State::kStarting));
  ASSERT_TRUE(fe->NextState(State::kRunning));
  auto nm = fe->Next(HasNetMap, "a network map");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->NetMap->Peers.size(), 8u);
  EXPECT_TRUE(nm->NetMap->PrivateKey.IsZero()) << "the private key must not leave the daemon";
  ASSERT_TRUE(nm->NetMap->SelfNode);
  EXPECT_EQ(nm->NetMap->SelfNode->ComputedName, "jing-laptop");
  // Every notification received so far carries the front end's own IPC version.
  for (const auto& n : fe->All()) EXPECT_EQ(n.Version, ipn::ipcVersion());
  EXPECT_TRUE(d.log.WaitFor("<- client 1: Start"));
  EXPECT_EQ(d.server->StateName(), "Running");
}

TEST_F(DevdTest, FrontEndPreferencesAndEditsAreEchoed) {
  Devd d;
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  // The front end brings its own preferences; the identity stays the daemon's.
  ipn::Options opts;
  opts.Prefs = ipn::NewPrefs();
  opts.Prefs->Hostname = "from-the-front-end";
  fe->bc().Start(opts);
  auto first = fe->Next(HasPrefs, "prefs");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Prefs->Hostname, "from-the-front-end");
  // NewPrefs leaves WantRunning false, so the node goes to Stopped rather than starting.
  EXPECT_FALSE(first->Prefs->WantRunning);
  EXPECT_EQ(first->Prefs->Persist->LoginName, "chen.jing@example.com");
  ASSERT_TRUE(fe->NextState(State::kStopped));

  // Edits a copy of the echoed prefs, so Persist and the rest are sent back unchanged.
  ipn::Prefs p = *first->Prefs;
  p.WantRunning = true;
  p.ShieldsUp = true;
  fe->bc().SetPrefs(p);
  auto echo = fe->Next(HasPrefs, "the echoed prefs");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->Prefs->WantRunning);
  EXPECT_TRUE(echo->Prefs->ShieldsUp);
  ASSERT_TRUE(fe->NextState(State::kStarting));
  ASSERT_TRUE(fe->NextState(State::kRunning));
  auto nm = fe->Next(HasNetMap, "a network map");
  ASSERT_TRUE(nm);
  const controlcfg::Node* exit = PeerNamed(*nm->NetMap, "Living-Room-Mac.local");
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(Contains(exit->AllowedIPs, "0.0.0.0/0"));
  EXPECT_TRUE(nm->NetMap->SelfNode->Hostinfo->ShieldsUp);

  // An exit node chosen by address is resolved to its stable id.
  p.ShieldsUp = false;
  p.ExitNodeIP = net::netaddr::Addr::MustParse("100.64.12.2");
  fe->bc().SetPrefs(p);
  echo = fe->Next(HasPrefs, "prefs with the exit node");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Prefs->ExitNodeID, exit->StableID);
  // The address is cleared once its stable id has been filled in.
  EXPECT_FALSE(echo->Prefs->ExitNodeIP.IsValid());
  auto nm2 = fe->Next(HasNetMap, "the map after the edit");
  ASSERT_TRUE(nm2);
  EXPECT_FALSE(nm2->NetMap->SelfNode->Hostinfo->ShieldsUp);

  // Advertised routes: approved at once in this scenario.
  p = *echo->Prefs;
  // This scenario approves both routes and exit-node advertising. AllowedIPs gains the subnet and
  // ::/0, while PrimaryRoutes gets the subnet but not the default route.
  p.AdvertiseRoutes = {net::netaddr::Prefix::MustParse("10.9.0.0/24")};
  p.SetAdvertiseExitNode(true);
  fe->bc().SetPrefs(p);
  auto nm3 = fe->Next(HasNetMap, "the map with routes");
  ASSERT_TRUE(nm3);
  const auto& self = *nm3->NetMap->SelfNode;
  EXPECT_TRUE(Contains(self.AllowedIPs, "10.9.0.0/24"));
  EXPECT_TRUE(Contains(self.AllowedIPs, "::/0"));
  EXPECT_TRUE(Contains(self.PrimaryRoutes, "10.9.0.0/24"));
  EXPECT_FALSE(Contains(self.PrimaryRoutes, "0.0.0.0/0"));

  // WantRunning off stops the node.
  p.WantRunning = false;
  fe->bc().SetPrefs(p);
  ASSERT_TRUE(fe->NextState(State::kStopped));
}

// Logged out, page log-in, machine not authorized, no approvals and one online peer. Later tests
// use it for NeedsLogin, pending routes and an empty login name.
constexpr std::string_view kPendingScenario = R"({
  "users": [{"id": 7, "loginName": "pat@example.net", "displayName": "Pat"}],
  "self": {"name": "pat-box", "addresses": ["100.70.0.1"]},
  "login": {"loggedIn": false, "mode": "page", "machineAuthorized": false},
  "approve": {"routes": false, "exitNode": false},
  "prefs": {"WantRunning": true},
  "startDelay": "10ms",
  "peers": [{"name": "peer-a", "addresses": ["100.70.0.2"], "online": true}]
})";

// The body of GET /state on the log-in page's port; a response that is not a
// JSON 200 fails the test.
std::string StatePage(const Devd& d) {
  // The body starts after the first blank line. With none, the whole response is returned so that
  // the caller's equality check shows it.
  std::string resp = HTTPGet(d.server->web_port(), "/state");
  size_t end = resp.find("\r\n\r\n");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_NE(resp.find("Content-Type: application/json\r\n"), std::string::npos) << resp;
  return end == std::string::npos ? resp : resp.substr(end + 4);
}

TEST_F(DevdTest, StatePageFollowsTheBackend) {
  Devd d;
  // The page answers before any front end connects, with NoState and the scenario's own login and
  // prefs.
  EXPECT_EQ(StatePage(d),
            R"({"State":"NoState","LoginName":"chen.jing@example.com","WantRunning":true,)"
            R"("ExitNodeID":""})"
            "\n");
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  auto prefs = fe->Next(HasPrefs, "prefs");
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(fe->NextState(State::kRunning));
  auto nm = fe->Next(HasNetMap, "a network map");
  ASSERT_TRUE(nm);
  const controlcfg::Node* exit = PeerNamed(*nm->NetMap, "Living-Room-Mac.local");
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(StatePage(d),
            R"({"State":"Running","LoginName":"chen.jing@example.com","WantRunning":true,)"
            R"("ExitNodeID":""})"
            "\n");

  ipn::Prefs p = *prefs->Prefs;
  // Picks an exit node and stops in a single change. The page then shows Stopped, WantRunning
  // false and that stable id.
  p.ExitNodeID = exit->StableID;
  p.WantRunning = false;
  fe->bc().SetPrefs(p);
  ASSERT_TRUE(fe->NextState(State::kStopped));
  EXPECT_EQ(StatePage(d), base::Sprintf(R"({"State":"Stopped","LoginName":"chen.jing@example.com",)"
                                        R"("WantRunning":false,"ExitNodeID":"%s"})"
                                        "\n",
                                        exit->StableID));

  // Logged out: no login name.
  Devd pending{std::string(kPendingScenario)};
  auto fe2 = FrontEnd::Dial(pending.socket());
  ASSERT_TRUE(fe2);
  fe2->bc().Start({});
  ASSERT_TRUE(fe2->NextState(State::kNeedsLogin));
  EXPECT_EQ(StatePage(pending),
            R"({"State":"NeedsLogin","LoginName":"","WantRunning":true,"ExitNodeID":""})"
            "\n");
}

TEST_F(DevdTest, LogInThroughThePageThenApproveTheMachine) {
  Devd d{std::string(kPendingScenario)};
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  ASSERT_TRUE(fe->NextState(State::kNeedsLogin));
  fe->bc().StartLoginInteractive();
  auto url = fe->Next([](const ipn::Notify& n) { return n.BrowseToURL.has_value(); }, "a URL");
  ASSERT_TRUE(url);
  // BrowseToURL must begin with the web server's /login/ address.
  std::string prefix = d.WebURL("/login/");
  ASSERT_TRUE(url->BrowseToURL->starts_with(prefix)) << *url->BrowseToURL;

  // The status record names the pending address.
  client::larkmesh::LocalClient lc;
  lc.Socket = d.socket();
  lc.UseSocketOnly = true;
  auto st = lc.status(base::Background(), "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->BackendState, "NeedsLogin");
  EXPECT_EQ(st->AuthURL, *url->BrowseToURL);

  // A wrong code does nothing; the address itself completes the log-in.
  EXPECT_NE(HTTPGet(d.server->web_port(), "/login/0123").find(" 404 "), std::string::npos);
  // prefix ends in "/login/", which is 7 characters, so this cuts the URL down to its
  // "/login/<code>" path on the web port.
  std::string page = HTTPGet(d.server->web_port(), url->BrowseToURL->substr(prefix.size() - 7));
  EXPECT_NE(page.find("HTTP/1.1 200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("pat@example.net"), std::string::npos);
  ASSERT_TRUE(
      fe->Next([](const ipn::Notify& n) { return n.LoginFinished.has_value(); }, "LoginFinished"));
  auto prefs = fe->Next(HasPrefs, "prefs after the log-in");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->Prefs->Persist->LoginName, "pat@example.net");
  // Logged in but not authorized (machineAuthorized is false), so the state is NeedsMachineAuth.
  ASSERT_TRUE(fe->NextState(State::kNeedsMachineAuth));
  // The same address does not log in twice.
  EXPECT_NE(
      HTTPGet(d.server->web_port(), url->BrowseToURL->substr(prefix.size() - 7)).find(" 404 "),
      std::string::npos);

  // The start page links to the approval.
  std::string index = HTTPGet(d.server->web_port(), "/");
  // Cuts the link out of the start page, from "/approve/" up to the next double quote, where the
  // attribute value ends.
  size_t at = index.find("/approve/");
  ASSERT_NE(at, std::string::npos) << index;
  std::string approve = index.substr(at, index.find('"', at) - at);
  EXPECT_NE(HTTPGet(d.server->web_port(), approve).find("200 OK"), std::string::npos);
  ASSERT_TRUE(fe->NextState(State::kStarting));
  ASSERT_TRUE(fe->NextState(State::kRunning));

  // Routes stay pending in this scenario: advertised, not allowed.
  ipn::Prefs p = *prefs->Prefs;
  p.AdvertiseRoutes = {net::netaddr::Prefix::MustParse("192.168.7.0/24")};
  fe->bc().SetPrefs(p);
  // Waits for the map whose Hostinfo lists the route, then checks that AllowedIPs still lacks it.
  auto nm = fe->Next(
      [](const ipn::Notify& n) {
        return n.NetMap && !n.NetMap->SelfNode->Hostinfo->RoutableIPs.empty();
      },
      "the map with a pending route");
  ASSERT_TRUE(nm);
  EXPECT_FALSE(Contains(nm->NetMap->SelfNode->AllowedIPs, "192.168.7.0/24"));
  EXPECT_TRUE(Contains(nm->NetMap->SelfNode->Hostinfo->RoutableIPs, "192.168.7.0/24"));
}

TEST_F(DevdTest, LogInCompletesByItselfAndLogOutForgetsTheIdentity) {
  // Auto mode finishes the log-in by itself 20 ms after it starts, without a URL.
  Devd d(R"({"login": {"loggedIn": false, "mode": "auto", "autoDelay": "20ms"},
             "prefs": {"WantRunning": true}, "startDelay": "10ms"})");
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  ASSERT_TRUE(fe->NextState(State::kNeedsLogin));
  fe->bc().StartLoginInteractive();
  ASSERT_TRUE(
      fe->Next([](const ipn::Notify& n) { return n.LoginFinished.has_value(); }, "LoginFinished"));
  ASSERT_TRUE(fe->NextState(State::kRunning));
  auto first = fe->Next([](const ipn::Notify& n) { return n.NetMap != nullptr; }, "map");
  ASSERT_TRUE(first);
  // Another account while running: a new node key, so a new map.
  fe->bc().StartLoginInteractive();
  ASSERT_TRUE(fe->Next([](const ipn::Notify& n) { return n.LoginFinished.has_value(); },
                       "second LoginFinished"));
  auto second = fe->Next([](const ipn::Notify& n) { return n.NetMap != nullptr; }, "new map");
  ASSERT_TRUE(second);
  // The second log-in gives a new node key, so the map differs from the first.
  EXPECT_NE(second->NetMap->NodeKey, first->NetMap->NodeKey);
  for (const auto& n : fe->All()) EXPECT_FALSE(n.BrowseToURL) << "auto mode sends no URL";

  // Log-out clears the login name and the node key, turns WantRunning off and brings back
  // NeedsLogin.
  fe->bc().Logout();
  auto prefs = fe->Next(HasPrefs, "prefs after the log-out");
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->Prefs->LoggedOut);
  EXPECT_FALSE(prefs->Prefs->WantRunning);
  ASSERT_TRUE(prefs->Prefs->Persist);
  EXPECT_EQ(prefs->Prefs->Persist->LoginName, "");
  EXPECT_TRUE(prefs->Prefs->Persist->PrivateNodeKey.IsZero());
  ASSERT_TRUE(fe->NextState(State::kNeedsLogin));

  client::larkmesh::LocalClient lc;
  lc.Socket = d.socket();
  lc.UseSocketOnly = true;
  auto st = lc.status(base::Background(), "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->BackendState, "NeedsLogin");
  // After log-out the status has no Self, no addresses and no peers.
  EXPECT_FALSE(st->Self);
  EXPECT_TRUE(st->LarkmeshIPs.empty());
  EXPECT_TRUE(st->Peer.empty());
}

TEST_F(DevdTest, VersionSkewGivesTheMismatchNotification) {
  // devd reports a version other than the front end's own.
  Devd d("home", [](Options& o) { o.faults.version = "0.0.1-skewed"; });
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  auto n = fe->Next([](const ipn::Notify& n) { return n.ErrMessage.has_value(); }, "an error");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->ErrMessage, base::Sprintf("GotNotify: Version mismatch! frontend=%#v backend=%#v",
                                          ipn::ipcVersion(), "0.0.1-skewed"));
  EXPECT_EQ(n->Version, "0.0.1-skewed");
  // The mismatch notification carries no state.
  EXPECT_FALSE(n->State);
  // devd checked the command's version too and did not start.
  EXPECT_TRUE(d.log.WaitFor("-> client 1: Notify{err="));
  // devd stays in NoState, because it rejected the command's version as well.
  EXPECT_EQ(d.server->StateName(), "NoState");
}

TEST_F(DevdTest, SeveralFrontEndsEachGetTheNotifications) {
  Devd d;
  auto a = FrontEnd::Dial(d.socket());
  auto b = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(a && b);
  a->bc().Start({});
  ASSERT_TRUE(a->NextState(State::kRunning));
  b->bc().Start({});
  ASSERT_TRUE(b->Next(HasNetMap, "b's first map"));

  // a's first notification carries prefs, and it is edited and sent back.
  auto p = a->All().front().Prefs;
  ASSERT_TRUE(p);
  p->WantRunning = false;
  a->bc().SetPrefs(*p);
  // The change made through a reaches both front ends, each with the echo and the Stopped state.
  for (FrontEnd* fe : {a.get(), b.get()}) {
    auto echo = fe->Next(HasPrefs, "the echo");
    ASSERT_TRUE(echo);
    EXPECT_FALSE(echo->Prefs->WantRunning);
    ASSERT_TRUE(fe->NextState(State::kStopped));
  }
  // A front end that has not sent Start hears nothing.
  auto c = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(c);
  p->WantRunning = true;
  a->bc().SetPrefs(*p);
  ASSERT_TRUE(b->NextState(State::kRunning));
  // b follows the new Running state, while c, which never sent Start, has received nothing.
  EXPECT_TRUE(c->All().empty());
}

// The status record agrees with the network map sent on the socket.
void ExpectConsistent(const ipn::ipnstate::Status& st, const types::netmap::NetworkMap& nm) {
  EXPECT_EQ(st.BackendState, "Running");
  ASSERT_EQ(st.Peer.size(), nm.Peers.size());
  for (const auto& node : nm.Peers) {
    auto it = st.Peer.find(node.Key);
    ASSERT_NE(it, st.Peer.end()) << node.ComputedName;
    const auto& ps = it->second;
    EXPECT_EQ(ps.ID, node.StableID);
    EXPECT_EQ(ps.DNSName, node.Name);
    EXPECT_EQ(ps.Online, node.Online.value_or(false)) << node.ComputedName;
    ASSERT_EQ(ps.LarkmeshIPs.size(), node.Addresses.size());
    for (size_t i = 0; i < node.Addresses.size(); i++) {
      EXPECT_EQ(ps.LarkmeshIPs[i], node.Addresses[i].addr());
    }
    bool offers = Contains(node.AllowedIPs, "0.0.0.0/0") || Contains(node.AllowedIPs, "::/0");
    EXPECT_EQ(ps.ExitNodeOption, offers);
    EXPECT_EQ(ps.ShareeNode, node.Sharer != 0);
  }
  ASSERT_TRUE(st.Self);
  EXPECT_EQ(st.Self->PublicKey, nm.NodeKey);
  EXPECT_EQ(st.LarkmeshIPs.size(), nm.Addresses.size());
  // Every user profile in the map appears in the status's User table.
  for (const auto& [id, _] : nm.UserProfiles) EXPECT_TRUE(st.User.count(id)) << id;
  ASSERT_TRUE(st.CurrentVeradoz);
  EXPECT_EQ(st.CurrentVeradoz->DiridIVESuffix, "chen-home.larkmesh.net");
}

TEST_F(DevdTest, StatusOverTheSocketMatchesTheNetworkMap) {
  Devd d;
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  auto nm = fe->Next(HasNetMap, "a map");
  ASSERT_TRUE(nm);
  client::larkmesh::LocalClient lc;
  lc.Socket = d.socket();
  lc.UseSocketOnly = true;
  auto st = lc.status(base::Background(), "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ExpectConsistent(*st, *nm->NetMap);
  // No exit node has been chosen yet, so there is no exit-node status.
  EXPECT_FALSE(st->ExitNodeStatus);

  // Choosing the exit node shows in the status record.
  ipn::Prefs p = *fe->All().front().Prefs;
  p.ExitNodeID = PeerNamed(*nm->NetMap, "Living-Room-Mac.local")->StableID;
  fe->bc().SetPrefs(p);
  ASSERT_TRUE(fe->Next(HasNetMap, "the map after choosing"));
  st = lc.status(base::Background(), "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_TRUE(st->ExitNodeStatus);
  EXPECT_EQ(st->ExitNodeStatus->ID, p.ExitNodeID);
  EXPECT_TRUE(st->ExitNodeStatus->Online);
  int chosen = 0;
  // Adds up the ExitNode flags: exactly one peer must be marked as the current exit node.
  for (const auto& [k, ps] : st->Peer) chosen += ps.ExitNode;
  EXPECT_EQ(chosen, 1);
}

TEST_F(DevdTest, StatusOverTheSandboxedRoute) {
  TempDir proof, system;
  Devd d("home", [&](Options& o) {
    // The port actually used is read back from the server, and the assertion below requires it to
    // be nonzero.
    o.tcp_port = 0;
    o.proof_dir = proof.path().string();
    o.system_dir = system.path().string();
  });
  int port = d.server->tcp_port();
  ASSERT_GT(port, 0);
  // The proof directory gets sameuserproof-<port>-<token>. The system directory gets an ipnport
  // symlink whose target is the port number, and a sameuserproof-<port> file readable and writable
  // by the owner only.
  EXPECT_TRUE(
      fs::exists(proof / ("sameuserproof-" + std::to_string(port) + "-" + d.server->token())));
  EXPECT_EQ(fs::read_symlink(system / "ipnport").string(), std::to_string(port));
  EXPECT_EQ(
      fs::status(system / ("sameuserproof-" + std::to_string(port))).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write);

  // The socket path leads nowhere: only the TCP route can answer.
  struct Route {
    const char* name;
    std::optional<std::string> shared;
    std::string system_dir;
  };
  // Each route is tried with the other one absent: first the shared directory alone, then the
  // system directory alone.
  const Route routes[] = {
      {"shared directory", proof.path().string(), scratch / "none"},
      {"system location", std::nullopt, system.path().string()},
  };
  for (const auto& r : routes) {
    Env shared("LM_MACOS_CLI_SHARED_DIR", r.shared);
    safesocket::testing::SetSystemDir(r.system_dir);
    client::larkmesh::LocalClient lc;
    lc.Socket = scratch / "absent.sock";
    auto st = lc.status(base::Background(), "");
    ASSERT_TRUE(st.ok()) << r.name << ": " << st.error().Text();
    EXPECT_EQ(st->BackendState, "NoState") << r.name;
    EXPECT_EQ(st->CurrentVeradoz->Name, "chen.jing@example.com");
  }
  EXPECT_TRUE(d.log.Has("(tcp): GET /localapi/v0/status"));
  // The token never appears in the log, although requests over TCP are logged.
  EXPECT_FALSE(d.log.Has(d.server->token())) << "the token must never be logged";

  // Stop removes the ipnport link and empties the proof directory.
  d.server->Stop();
  EXPECT_FALSE(fs::exists(system / "ipnport"));
  EXPECT_TRUE(fs::is_empty(proof.path()));
}

TEST_F(DevdTest, LocalAPIRefusalsAndNotRunning) {
  TempDir proof;
  Devd d("home", [&](Options& o) {
    o.tcp_port = 0;
    o.proof_dir = proof.path().string();
  });
  int port = d.server->tcp_port();

  // Without credentials, and with a wrong token: 403 with a JSON error body.
  for (std::string_view auth : {"", "Authorization: Basic Ondyb25n\r\n"}) {
    std::string resp = HTTPGet(port, "/localapi/v0/status", auth);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 403 Forbidden\r\n")) << resp;
    EXPECT_NE(resp.find("{\"Error\":\"basic authentication with the same-user token is "
                        "required\"}"),
              std::string::npos)
        << resp;
  }
  // Through LocalClient with a stale proof file naming the right port.
  TempDir stale;
  // A proof file with the right port but another token makes LocalClient send that token. The 403
  // comes back as an access-denied error carrying the server's message.
  std::ofstream(stale / ("sameuserproof-" + std::to_string(port) + "-not-the-token"));
  {
    Env shared("LM_MACOS_CLI_SHARED_DIR", stale.path().string());
    client::larkmesh::LocalClient lc;
    auto st = lc.status(base::Background(), "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              "Access denied: basic authentication with the same-user token is required");
  }
  // Unknown paths on the socket: 404 with the JSON error as the error text.
  {
    client::larkmesh::LocalClient lc;
    lc.Socket = d.socket();
    lc.UseSocketOnly = true;
    auto r = lc.send(base::Background(), "GET", "/localapi/v0/nothing", 200, "");
    ASSERT_FALSE(r.ok());
    // The 404's JSON Error becomes the whole error text, with no code or reason in front.
    EXPECT_EQ(r.error().Text(), "/localapi/v0/nothing not found");
  }
  // Nobody on the socket.
  d.server->Stop();
  client::larkmesh::LocalClient lc;
  lc.Socket = d.socket();
  lc.UseSocketOnly = true;
  auto st = lc.status(base::Background(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with(
      "Failed to connect to local Larkmesh daemon for /localapi/v0/status; not running? Error: "))
      << st.error().Text();
}

// A loopback server that sends back what it receives.
class EchoServer {
 public:
  // Serves one connection only, echoing until the peer closes or a write comes up short.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(c, buf, static_cast<size_t>(n)) != n) break;
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket lets a thread still blocked in accept return, so join can
  // finish even if nobody connected.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

TEST_F(DevdTest, TunnelRelaysBytesBothWays) {
  TempDir proof;
  Devd d("home", [&](Options& o) {
    o.tcp_port = 0;
    o.proof_dir = proof.path().string();
  });
  Env shared("LM_MACOS_CLI_SHARED_DIR", proof.path().string());
  EchoServer echo;
  // The log uploader's strategy: no socket path, the sandboxed route alone.
  auto c = safesocket::Connect({"", safesocket::kDefaultTCPPort, true});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto conn = *c;
  // "hello" follows the CONNECT head in the same write, so the reply is the 200 head followed by
  // the echoed "hello".
  ASSERT_TRUE(
      conn->Write(base::Sprintf("CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\nhello", echo.port())).ok());
  std::string want = "HTTP/1.0 200 OK\r\n\r\nhello";
  std::string got(want.size(), '\0');
  ASSERT_FALSE(conn->ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, want);
  // A repeating a-to-z pattern means lost or reordered chunks change the comparison. The writer
  // runs on its own thread so reading can go on while the 200000 bytes are still being sent.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] { (void)conn->Write(big); });
  std::string back(big.size(), '\0');
  ASSERT_FALSE(conn->ReadFull(std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
  writer.join();
  EXPECT_EQ(back, big);
  conn->Close();
  EXPECT_TRUE(d.log.WaitFor("bytes down)"));

  // A target nobody serves: 502.
  auto c2 = safesocket::Connect({"", safesocket::kDefaultTCPPort, true});
  ASSERT_TRUE(c2.ok());
  (void)(*c2)->Write("CONNECT 127.0.0.1:1 HTTP/1.0\r\n\r\n");
  // Port 1 on loopback has no server, so the tunnel answers 502 and closes.
  EXPECT_TRUE(ReadAll(**c2).starts_with("HTTP/1.0 502 "));
}

TEST_F(DevdTest, WrongTokenClosesTheConnection) {
  Devd d("home", [&](Options& o) { o.tcp_port = 0; });
  // Three wrong first lines: 64 zeros, a short line, and the real token without its first
  // character. For each one, devd closes the connection without sending a byte.
  for (std::string line :
       {std::string(64, '0') + "\n", std::string("ab\n"), d.server->token().substr(1) + "\n"}) {
    auto c = safesocket::DialLocalhost(d.server->tcp_port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write(line).ok());
    EXPECT_EQ(ReadAll(**c), "") << line;
  }
  EXPECT_TRUE(d.log.WaitFor("wrong same-user token"));
}

TEST_F(DevdTest, MessageProtocolOverTheSandboxedRoute) {
  TempDir proof;
  Devd d("home", [&](Options& o) {
    o.tcp_port = 0;
    o.proof_dir = proof.path().string();
  });
  Env shared("LM_MACOS_CLI_SHARED_DIR", proof.path().string());
  // The backend connection's strategy, with its socket missing.
  auto c = safesocket::Connect({scratch / "absent.sock", safesocket::kDefaultTCPPort, true});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  FrontEnd fe(*c);
  fe.bc().Start({});
  ASSERT_TRUE(fe.NextState(State::kRunning));
}

TEST_F(DevdTest, StillStartingFrontEndWaitsForALateDaemon) {
  TempDir dir;
  std::string sock = dir / "late.sock";
  // The front end has just started; devd comes up 700 ms later.
  safesocket::testing::SetStillStartingTest([] { return false; });
  auto start = std::chrono::steady_clock::now();
  // A process start of now makes Connect retry while devd is still absent. The thread below starts
  // devd 700 ms later.
  safesocket::testing::SetProcessStart(start);
  std::unique_ptr<Devd> d;
  std::thread late([&] {
    std::this_thread::sleep_for(700ms);
    d = std::make_unique<Devd>("home", [&](Options& o) { o.socket_path = sock; });
  });
  auto c = safesocket::Connect({sock, safesocket::kDefaultTCPPort, false});
  auto elapsed = std::chrono::steady_clock::now() - start;
  late.join();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Connect returned only after devd appeared, at least 700 ms after it was called.
  EXPECT_GE(elapsed, 700ms);
  FrontEnd fe(*c);
  fe.bc().Start({});
  EXPECT_TRUE(fe.Next(HasPrefs, "prefs"));

  // Past two seconds, with no product process around, the attempts stop.
  TempDir empty;
  // A fresh process start with no daemon: Connect keeps retrying for at least 2 s and then fails.
  safesocket::testing::SetProcessStart(std::chrono::steady_clock::now());
  start = std::chrono::steady_clock::now();
  auto none = safesocket::Connect({empty / "none.sock", safesocket::kDefaultTCPPort, false});
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(none.ok());
  EXPECT_GE(elapsed, 2s);
}

// A frame header announcing len bytes.
std::string Header(uint32_t len) {
  // The length is little-endian, low byte first: 5 gives the bytes 05 00 00 00.
  return std::string{static_cast<char>(len), static_cast<char>(len >> 8),
                     static_cast<char>(len >> 16), static_cast<char>(len >> 24)};
}
std::string Frame(std::string_view body) {
  return Header(static_cast<uint32_t>(body.size())) + std::string(body);
}

TEST_F(DevdTest, BadFramesEndOnlyThatClient) {
  Devd d;
  auto good = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(good);
  good->bc().Start({});
  ASSERT_TRUE(good->NextState(State::kRunning));

  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  // 10*1024*1024+1 is 10485761, one byte past 10 MiB. "{nope" is 5 bytes and {"Version": 12} is
  // 15, and the log names those lengths. "cut short" announces 100 bytes but sends fewer.
  const Case cases[] = {
      {"oversized", Header(10 * 1024 * 1024 + 1) + "{}", "ipn.Read: message too large: 10485761"},
      {"not JSON", Frame("{nope"), "cannot decode its command (5 bytes)"},
      {"not an object", Frame("[1]"), "a command must be a JSON object"},
      {"wrong member type", Frame(R"({"Version": 12})"), "cannot decode its command (15 bytes)"},
      {"cut short", Header(100) + "{\"Version\"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto raw = safesocket::Connect({d.socket(), 0, false});
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE((*raw)->Write(c.bytes).ok()) << c.name;
    // Closing the write side lets devd see the end of input inside the promised 100 bytes.
    if (std::string_view(c.name) == "cut short") ::shutdown((*raw)->fd(), SHUT_WR);
    EXPECT_EQ(ReadAll(**raw), "") << c.name << ": devd closes the connection";
    EXPECT_TRUE(d.log.WaitFor(c.logged)) << c.name << "\n" << d.log.All();
  }
  // The well-behaved client is still served.
  ipn::Prefs p = *good->All().front().Prefs;
  p.Hostname = "still-here";
  good->bc().SetPrefs(p);
  auto echo = good->Next(HasPrefs, "the echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Prefs->Hostname, "still-here");
}

TEST_F(DevdTest, InjectedFaults) {
  {
    Devd d("home", [](Options& o) { o.faults.error_message = "something broke"; });
    auto fe = FrontEnd::Dial(d.socket());
    fe->bc().Start({});
    auto n = fe->Next([](const ipn::Notify& n) { return n.ErrMessage.has_value(); }, "an error");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->ErrMessage, "something broke");
  }
  {
    Devd d("home", [](Options& o) { o.faults.oversized_frame = true; });
    auto c = safesocket::Connect({d.socket(), 0, false});
    ASSERT_TRUE(c.ok());
    // A bare BackendClient with no FrontEnd, so its frames are read one by one with ReadMsg until
    // the first failure.
    ipn::BackendClient bc({}, ipn::FrameSender(*c));
    bc.Start({});
    base::Error err;
    for (;;) {
      auto body = ipn::ReadMsg(**c);
      if (!body.ok()) {
        err = body.error();
        break;
      }
    }
    EXPECT_EQ(err.Text(), "ipn.Read: message too large: 10485761 bytes");
  }
  {
    // devd sends two notifications and then drops the connection.
    Devd d("home", [](Options& o) { o.faults.drop_after = 2; });
    auto fe = FrontEnd::Dial(d.socket());
    fe->bc().Start({});
    EXPECT_TRUE(fe->Ended());
    EXPECT_EQ(fe->All().size(), 2u);
    EXPECT_TRUE(d.log.WaitFor("dropping client 1 after 2 notifications"));
  }
  {
    Devd d("home", [](Options& o) { o.faults.slow = 300ms; });
    auto fe = FrontEnd::Dial(d.socket());
    auto start = std::chrono::steady_clock::now();
    fe->bc().Start({});
    ASSERT_TRUE(fe->Next(HasPrefs, "prefs"));
    // With slow set to 300 ms, the first prefs take at least that long to arrive.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
}

TEST_F(DevdTest, ChurnKeepsSendingMapsThatTheStatusAgreesWith) {
  // devd changes the map every 20 ms. Five maps must arrive, then an engine-counter notification.
  Devd d("home", [](Options& o) { o.churn = 20ms; });
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  ASSERT_TRUE(fe->NextState(State::kRunning));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(fe->Next(HasNetMap, "a map"));
  EXPECT_TRUE(d.log.WaitFor("devd: churn: "));
  EXPECT_TRUE(fe->Next([](const ipn::Notify& n) { return n.Engine.has_value(); }, "counters"));
}

TEST_F(DevdTest, ChatterFloodsEngineStatusAndOtherNotificationsStillCome) {
  Devd d("home", [](Options& o) { o.chatter = 2000; });
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  auto prefs = fe->Next(HasPrefs, "prefs");
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(fe->NextState(State::kRunning));
  auto engine = [](const ipn::Notify& n) { return n.Engine.has_value(); };
  // 200 of the 2000 engine-status notifications are read, then a prefs change must still bring
  // Stopped.
  for (int i = 0; i < 200; i++) ASSERT_TRUE(fe->Next(engine, "engine status")) << i;
  // The flood does not hold up other notifications.
  ipn::Prefs p = *prefs->Prefs;
  p.WantRunning = false;
  fe->bc().SetPrefs(p);
  ASSERT_TRUE(fe->NextState(State::kStopped));
}

TEST_F(DevdTest, AClientThatDoesNotReadIsDropped) {
  // With churn at 1 ms and a client that never reads, unread notifications pile up until devd
  // drops that client.
  Devd d("home", [](Options& o) { o.churn = 1ms; });
  auto c = safesocket::Connect({d.socket(), 0, false});
  ASSERT_TRUE(c.ok());
  ipn::BackendClient idle({}, ipn::FrameSender(*c));
  idle.Start({});
  ASSERT_TRUE(d.log.WaitFor("client 1 is not reading its notifications; dropping it"));
  // Its connection is closed (what it had not read yet comes first).
  EXPECT_TRUE(d.log.WaitFor("client 1: disconnected"));
  // A new client connecting after the drop is served normally.
  auto fe = FrontEnd::Dial(d.socket());
  ASSERT_TRUE(fe);
  fe->bc().Start({});
  EXPECT_TRUE(fe->Next(HasNetMap, "a map"));
}

TEST_F(DevdTest, SocketFileLifecycle) {
  TempDir dir;
  std::string sock = dir / "s.sock";
  {
    Devd d("home", [&](Options& o) { o.socket_path = sock; });
    struct stat st;
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // Without socket_mode set, the socket file is created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second daemon on the same live socket is refused.
    auto sc = LoadScenario("home");
    Options o = d.opts;
    // Uses the running daemon's options, and so its socket path.
    Server second(o, *sc, {});
    base::Error err = second.Start();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("another daemon is serving this socket"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(sock)) << "the socket file is removed on stop";

  // A stale socket file (nobody accepting) is replaced; another file is not.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  {
    Devd d("home", [&](Options& o) {
      o.socket_path = sock;
      // socket_mode sets the file's permission bits, here 0660.
      o.socket_mode = 0660;
    });
    struct stat st;
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  // A regular file at the socket path is refused and left in place.
  std::ofstream(sock) << "not a socket";
  auto sc = LoadScenario("home");
  Options o;
  o.socket_path = sock;
  Server s(o, *sc, {});
  base::Error err = s.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("is not a socket"), std::string::npos);
  EXPECT_TRUE(fs::exists(sock));
}

}  // namespace
}  // namespace lm::cmd::larkmesh_devd
