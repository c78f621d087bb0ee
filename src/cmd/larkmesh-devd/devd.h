// larkmesh-devd, the development daemon: the daemon's side of the socket, the
// message protocol, the local API, the sandboxed TCP variant with its upload
// tunnel, and a log-in page, all driven by a scenario file. The program runs
// against it on one machine, and the end-to-end tests start it (as a child
// process, or in-process through Server).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/base.h"
#include "ipn/ipn.h"
#include "types/logger/logger.h"

namespace lm::base {
class JsonParser;
}

namespace lm::cmd::larkmesh_devd {

// ---- command line ----

// Faults to inject, for tests of the program's failure paths.
struct Faults {
  // A protocol version to claim instead of the program's (version skew).
  std::optional<std::string> version;
  // An error message notification sent after each Start ("" for none).
  std::string error_message;
  // Close each message-protocol client after this many notifications (0: never).
  int drop_after = 0;
  // Answer Start with a frame header announcing one byte over the limit, then
  // close that client.
  bool oversized_frame = false;
  // Wait this long before every answer.
  std::chrono::milliseconds slow{0};
};

struct Options {
  std::string socket_path;            // --socket (default: the program's daemon socket path)
  uint32_t socket_mode = 0600;        // --socket-mode
  std::string scenario_path;          // --scenario: a file, or a built-in name; "" the default
  std::optional<int> generate_peers;  // --generate N
  uint64_t seed = 1;                  // --seed
  std::optional<int> tcp_port;        // --tcp (0: a free port)
  std::string proof_dir;              // --proof-dir
  std::string system_dir;             // --system-dir
  int web_port = 0;                   // --web: the log-in page (0: a free port)
  std::optional<std::chrono::nanoseconds> churn;  // --churn (0: off)
  int chatter = 0;  // --chatter: engine status notifications a second (0: none)
  Faults faults;
  bool help = false;
};

// Parses the arguments after the program name. Errors name the flag.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);
// The --help text.
std::string Usage();
// Go's duration syntax: "300ms", "1.5s", "2h45m", "0".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// ---- scenarios ----
//
// A scenario is a JSON file describing the network devd serves: the account,
// this node, the peers, how logging in behaves and what gets approved. Every
// member may be left out. See scenarios/README.md for the format.

// A JSON value kept as its text.
struct RawJSON {
  std::string text;  // "" when absent or null

  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    if (d.IsNull(v)) {
      text.clear();
      return;
    }
    text = d.GetRaw(v);
  }
  void WriteJSON(base::JsonWriter& w) const {
    if (text.empty())
      w.Null();
    else
      w.Raw(text);
  }
};

struct ScenarioUser {
  int64_t id = 0;
  std::string loginName;
  std::string displayName;
  std::string profilePicURL;

  static constexpr auto JsonFields() {
    using T = ScenarioUser;
    return std::tuple{base::JsonMember("id", &T::id), base::JsonMember("loginName", &T::loginName),
                      base::JsonMember("displayName", &T::displayName),
                      base::JsonMember("profilePicURL", &T::profilePicURL)};
  }
};

struct ScenarioRelay {
  int64_t id = 0;
  std::string code;      // "fra"
  std::string name;      // "Frankfurt"
  double latencyMs = 0;  // as this node measured it (0: unknown)

  static constexpr auto JsonFields() {
    using T = ScenarioRelay;
    return std::tuple{base::JsonMember("id", &T::id), base::JsonMember("code", &T::code),
                      base::JsonMember("name", &T::name),
                      base::JsonMember("latencyMs", &T::latencyMs)};
  }
};

// What this node's network report says.
struct ScenarioNetInfo {
  bool symmetricNAT = false;
  bool hairPinning = false;
  bool ipv6 = true;
  bool udp = true;
  bool upnp = false;
  bool pmp = false;
  bool pcp = false;
  int64_t preferredRelay = 0;

  static constexpr auto JsonFields() {
    using T = ScenarioNetInfo;
    return std::tuple{base::JsonMember("symmetricNAT", &T::symmetricNAT),
                      base::JsonMember("hairPinning", &T::hairPinning),
                      base::JsonMember("ipv6", &T::ipv6),
                      base::JsonMember("udp", &T::udp),
                      base::JsonMember("upnp", &T::upnp),
                      base::JsonMember("pmp", &T::pmp),
                      base::JsonMember("pcp", &T::pcp),
                      base::JsonMember("preferredRelay", &T::preferredRelay)};
  }
};

// This node or a peer.
struct ScenarioNode {
  std::string name;       // the display name (any text)
  std::string hostName;   // the operating system's host name (default: name)
  std::string dnsName;    // the DNS label (default: made from name)
  std::string os;         // "linux", "macOS", "windows", "iOS", "android", ...
  std::string osVersion;  // "Ubuntu 22.04", "14.4.1", ...
  std::string version;    // the client version it runs
  std::string arch;       // "amd64", "arm64"
  int64_t user = 0;
  int64_t sharer = 0;                  // non-zero: shared into this network by that user
  std::vector<std::string> addresses;  // "100.64.0.2", "fd7a:115c:a1e0::2"
  bool online = false;
  bool exitNode = false;               // offers itself as an exit node
  std::vector<std::string> routes;     // subnet routes it serves ("192.168.1.0/24")
  std::string path;                    // "direct", "relay" or "" (no traffic lately)
  std::string endpoint;                // the direct path's "addr:port"
  std::vector<std::string> endpoints;  // candidate endpoints
  int64_t relay = 0;                   // home relay region
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  std::vector<std::string> tags;
  std::string lastSeen;   // RFC 3339, or how long ago ("3h")
  std::string created;    // RFC 3339, or how long ago ("2160h")
  std::string keyExpiry;  // RFC 3339, or how long from now ("4320h"); "" never
  bool keepAlive = false;
  ScenarioNetInfo netInfo;  // this node only

  static constexpr auto JsonFields() {
    using T = ScenarioNode;
    return std::tuple{
        base::JsonMember("name", &T::name),           base::JsonMember("hostName", &T::hostName),
        base::JsonMember("dnsName", &T::dnsName),     base::JsonMember("os", &T::os),
        base::JsonMember("osVersion", &T::osVersion), base::JsonMember("version", &T::version),
        base::JsonMember("arch", &T::arch),           base::JsonMember("user", &T::user),
        base::JsonMember("sharer", &T::sharer),       base::JsonMember("addresses", &T::addresses),
        base::JsonMember("online", &T::online),       base::JsonMember("exitNode", &T::exitNode),
        base::JsonMember("routes", &T::routes),       base::JsonMember("path", &T::path),
        base::JsonMember("endpoint", &T::endpoint),   base::JsonMember("endpoints", &T::endpoints),
        base::JsonMember("relay", &T::relay),         base::JsonMember("rxBytes", &T::rxBytes),
        base::JsonMember("txBytes", &T::txBytes),     base::JsonMember("tags", &T::tags),
        base::JsonMember("lastSeen", &T::lastSeen),   base::JsonMember("created", &T::created),
        base::JsonMember("keyExpiry", &T::keyExpiry), base::JsonMember("keepAlive", &T::keepAlive),
        base::JsonMember("netInfo", &T::netInfo)};
  }
};

struct ScenarioNetwork {
  std::string name;       // the network's name ("alice@example.com")
  std::string domain;     // the network's domain
  std::string dnsSuffix;  // "alice.larkmesh.net"
  bool magicDNS = true;
  std::vector<std::string> nameservers;
  std::vector<std::string> searchDomains;

  static constexpr auto JsonFields() {
    using T = ScenarioNetwork;
    return std::tuple{base::JsonMember("name", &T::name),
                      base::JsonMember("domain", &T::domain),
                      base::JsonMember("dnsSuffix", &T::dnsSuffix),
                      base::JsonMember("magicDNS", &T::magicDNS),
                      base::JsonMember("nameservers", &T::nameservers),
                      base::JsonMember("searchDomains", &T::searchDomains)};
  }
};

struct ScenarioLogin {
  bool loggedIn = true;       // the daemon starts with an identity
  std::string mode = "page";  // "page": a log-in page to visit; "auto": completes by itself
  std::string autoDelay = "500ms";
  bool machineAuthorized = true;  // false: NeedsMachineAuth until approved on the page
  std::string provider = "github";

  static constexpr auto JsonFields() {
    using T = ScenarioLogin;
    return std::tuple{base::JsonMember("loggedIn", &T::loggedIn),
                      base::JsonMember("mode", &T::mode),
                      base::JsonMember("autoDelay", &T::autoDelay),
                      base::JsonMember("machineAuthorized", &T::machineAuthorized),
                      base::JsonMember("provider", &T::provider)};
  }
};

struct ScenarioApprove {
  bool routes = true;    // advertised subnet routes are approved at once
  bool exitNode = true;  // offering this node as an exit node is approved at once

  static constexpr auto JsonFields() {
    using T = ScenarioApprove;
    return std::tuple{base::JsonMember("routes", &T::routes),
                      base::JsonMember("exitNode", &T::exitNode)};
  }
};

// The most peers a scenario may ask to be generated: the network map of a
// larger network does not fit in one message (10 MiB).
inline constexpr int kMaxGenerated = 9000;
// The largest user id a scenario may give.
inline constexpr int64_t kMaxUserID = int64_t{1} << 53;

struct ScenarioGenerate {
  int peers = 0;  // peers to add to the listed ones
  uint64_t seed = 1;

  static constexpr auto JsonFields() {
    using T = ScenarioGenerate;
    return std::tuple{base::JsonMember("peers", &T::peers), base::JsonMember("seed", &T::seed)};
  }
};

struct Scenario {
  std::string description;
  ScenarioNetwork network;
  std::vector<ScenarioUser> users;  // the first is the account
  ScenarioNode self;
  ScenarioLogin login;
  ScenarioApprove approve;
  RawJSON prefs;                     // the starting preferences (the protocol's Prefs record)
  std::string startDelay = "300ms";  // how long Starting lasts
  std::vector<ScenarioRelay> relays;
  std::vector<ScenarioNode> peers;
  ScenarioGenerate generate;
  std::string churn;  // interval, "" or "0" for none
  std::vector<std::string> health;

  static constexpr auto JsonFields() {
    using T = Scenario;
    return std::tuple{base::JsonMember("description", &T::description),
                      base::JsonMember("network", &T::network),
                      base::JsonMember("users", &T::users),
                      base::JsonMember("self", &T::self),
                      base::JsonMember("login", &T::login),
                      base::JsonMember("approve", &T::approve),
                      base::JsonMember("prefs", &T::prefs),
                      base::JsonMember("startDelay", &T::startDelay),
                      base::JsonMember("relays", &T::relays),
                      base::JsonMember("peers", &T::peers),
                      base::JsonMember("generate", &T::generate),
                      base::JsonMember("churn", &T::churn),
                      base::JsonMember("health", &T::health)};
  }
};

// Decodes and checks a scenario (addresses, prefixes, times, durations,
// users, relays). Generated peers are added here.
base::Result<Scenario> ParseScenario(std::string_view json);
// A file, or one of the built-in names ("home", "office", "large").
base::Result<Scenario> LoadScenario(const std::string& path_or_name);
// The built-in scenarios by name; "home" is the default.
std::vector<std::string> BuiltinScenarioNames();
// A scenario of n generated peers around a small fixed core (checked like a
// file).
base::Result<Scenario> GeneratedScenario(int n, uint64_t seed);
// Appends n generated peers (names, users, addresses, paths, counters).
void AppendGeneratedPeers(Scenario& s, int n, uint64_t seed);

// ---- the message protocol ----

// Decodes one command frame body from a client. Errors are the JSON
// decoder's; a body that holds no JSON object is refused too. Pass a parser
// to reuse its buffers across frames.
base::Result<ipn::Command> DecodeClientCommand(std::string_view body,
                                               base::JsonParser* parser = nullptr);
// A command's text for the log: which request, and what it carries (never a
// token or an auth key).
std::string CommandText(const ipn::Command& cmd);

// ---- the daemon ----

class Server {
 public:
  // Logs what devd receives and does through logf (standard error in the
  // program).
  Server(Options opts, Scenario scenario, types::logger::Logf logf);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the endpoints, writes the proof files and starts serving.
  base::Error Start();
  // Stops serving: closes the listeners and every connection, removes the
  // socket file and the proof files it made, and waits for its tasks.
  // Safe to call more than once.
  void Stop();

  const std::string& socket_path() const;
  int tcp_port() const;  // 0 without --tcp
  int web_port() const;
  // The sandboxed variant's same-user token (a secret: never logged).
  const std::string& token() const;
  // The backend state's name ("NeedsLogin", "Running", ...).
  std::string StateName() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program's entry: parses args, runs until SIGINT or SIGTERM, returns
// the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace lm::cmd::larkmesh_devd
