// The command line of larkmesh-devd.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "cmd/larkmesh-devd/devd.h"
#include "safesocket/safesocket.h"

namespace lm::cmd::larkmesh_devd {

namespace {

// Go's duration units.
struct Unit {
  // The unit's name as written after the number, and how many nanoseconds one of it is.
  std::string_view name;
  double ns;
};
// Both "us" and "µs" mean microseconds; order does not matter, since the parser picks the longest
// match.
constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
                           {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};

// The whole text must be digits (from_chars takes no leading '+' or spaces) within min to max
// inclusive. Example: "12x" stops at 'x' and is refused; a number past the int64 range fails in
// from_chars.
base::Result<int64_t> ParseInt(std::string_view flag, std::string_view text, int64_t min,
                               int64_t max) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return base::Errorf("invalid value %q for flag %s: want a whole number from %d to %d", text,
                        flag, min, max);
  }
  return v;
}

}  // namespace

// Sums number-and-unit pairs. Example: "2h45m" is 2×3600e9 + 45×60e9 = 9.9e12 ns, and "1.5s" is
// 1.5e9. A sign or a bare number other than "0" ("5") is refused.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::string_view orig = s;
  auto bad = [&] { return base::Errorf("invalid duration %q", orig); };
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    if (i == 0) return bad();
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + i, num);
    if (ec != std::errc() || p != s.data() + i) return bad();
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      // The longest unit that matches ("ms" before "m").
      if (s.substr(0, u.name.size()) == u.name && (!unit || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (!unit) return bad();
    s.remove_prefix(unit->name.size());
    total += num * unit->ns;
  }
  // 9.2e18 is just under the int64 maximum (about 9.22e18), so the conversion below cannot
  // overflow.
  if (total > 9.2e18) return bad();
  // llround rounds to the nearest nanosecond: "1.0000000004s" gives 1000000000 ns.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total)));
}

std::string Usage() {
  return R"(Usage: larkmesh-devd [flags]

The development daemon: a stand-in for the privileged Larkmesh daemon that serves
its Unix socket (message protocol and local API), optionally the sandboxed TCP
variant on loopback, and a log-in page, all driven by a scenario file.

Endpoints:
  --socket PATH          Unix socket to serve (default: $LM_DAEMON_SOCKET, else
                         /var/run/larkmesh.socket); removed again on exit
  --socket-mode MODE     permissions of the socket file, octal (default 0600)
  --tcp PORT             also serve the sandboxed variant on 127.0.0.1:PORT;
                         0 picks a free port (printed as "tcp port: N")
  --proof-dir DIR        write the same-user proof file sameuserproof-<port>-<token>
                         into DIR (for clients with LM_MACOS_CLI_SHARED_DIR=DIR)
  --system-dir DIR       write the "ipnport" link and the sameuserproof-<port> file
                         into DIR (the system-location layout)
  --web PORT             loopback port of the log-in page (default 0: a free port)

Network:
  --scenario FILE        the network to serve (default: a built-in home network)
  --generate N           serve a generated network of N peers instead
  --seed N               seed for generated peers and churn (default 1)
  --churn INTERVAL       change the network every INTERVAL (peers going on- and
                         offline, counters moving, peers leaving and joining),
                         e.g. 2s or 500ms; 0 turns it off (default: the scenario's)
  --chatter N            while running, send N engine status notifications a
                         second (in bursts every 10 ms), so that a client logs a
                         lot; at most 100000, 0 turns it off (the default)

Faults (for tests):
  --fault-version TEXT   claim this protocol version instead of the program's
  --fault-error TEXT     send an error message notification after each Start
  --fault-drop-after N   close each message-protocol client after N notifications
  --fault-oversized-frame
                         answer Start with a frame header announcing 10 MiB + 1
                         bytes, then close that client
  --fault-slow DURATION  wait this long before every answer (notifications and
                         HTTP responses)

  --help                 show this text

Flags take their value as the next argument or after "="; one or two leading
dashes are accepted. What devd receives is logged on standard error; once it
serves, it prints "ready" on standard output. SIGINT and SIGTERM end it cleanly.
)";
}

// Flags may come in any order; a repeated flag overrides the earlier value.
base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  // The default is set first so that --socket can override it.
  o.socket_path = safesocket::DefaultSocketPath();
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    // A bare "-" or any word without a leading dash is refused; a lone "--" gives an empty name
    // and fails as an undefined flag.
    if (a.size() < 2 || a[0] != '-') return base::Errorf("unexpected argument %q", a);
    // "-tcp=0" and "--tcp 0" are the same.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_value;
    // Split at the first '=', so a value may itself hold '='.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Errors name the flag in "--" form, whatever was typed.
    std::string flag = "--" + std::string(name);

    // A bare boolean flag means true, and "=true", "=1", "=false", "=0" set it; the next argument
    // is never consumed, so "--help false" fails on "false".
    auto boolean = [&](bool& target) -> base::Error {
      if (!inline_value) {
        target = true;
        return {};
      }
      if (*inline_value == "true" || *inline_value == "1") {
        target = true;
      } else if (*inline_value == "false" || *inline_value == "0") {
        target = false;
      } else {
        return base::Errorf("invalid boolean value %q for flag %s", *inline_value, flag);
      }
      return {};
    };
    if (name == "help" || name == "h") {
      if (auto err = boolean(o.help)) return err;
      continue;
    }
    if (name == "fault-oversized-frame") {
      if (auto err = boolean(o.faults.oversized_frame)) return err;
      continue;
    }

    static constexpr std::string_view kValueFlags[] = {
        "socket",        "socket-mode", "scenario",         "generate",  "seed",
        "tcp",           "proof-dir",   "system-dir",       "web",       "churn",
        "chatter",       "fault-version", "fault-error", "fault-drop-after", "fault-slow"};
    // Checked before consuming the next argument, so an unknown flag does not swallow it.
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), name) == std::end(kValueFlags)) {
      return base::Errorf("flag provided but not defined: %s", flag);
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return base::Errorf("flag needs an argument: %s", flag);
    }

    if (name == "socket") {
      if (value.empty()) return base::Errorf("flag %s: empty path", flag);
      o.socket_path = value;
    } else if (name == "socket-mode") {
      uint32_t mode = 0;
      // Base 8: "0600" is 384; "0800" stops at '8' and "1777" (1023) exceeds 0777 (511), so both
      // are refused.
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), mode, 8);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size() || mode > 0777) {
        return base::Errorf("invalid value %q for flag %s: want an octal mode such as 0600", value,
                            flag);
      }
      o.socket_mode = mode;
    } else if (name == "scenario") {
      o.scenario_path = value;
    } else if (name == "generate") {
      auto n = ParseInt(flag, value, 0, kMaxGenerated);
      if (!n.ok()) return n.error();
      o.generate_peers = static_cast<int>(*n);
    } else if (name == "seed") {
      // Capped at INT64_MAX because ParseInt is signed.
      auto n = ParseInt(flag, value, 0, INT64_MAX);
      if (!n.ok()) return n.error();
      o.seed = static_cast<uint64_t>(*n);
    } else if (name == "tcp") {
      auto n = ParseInt(flag, value, 0, 65535);
      if (!n.ok()) return n.error();
      o.tcp_port = static_cast<int>(*n);
    } else if (name == "proof-dir") {
      o.proof_dir = value;
    } else if (name == "system-dir") {
      o.system_dir = value;
    } else if (name == "web") {
      auto n = ParseInt(flag, value, 0, 65535);
      if (!n.ok()) return n.error();
      o.web_port = static_cast<int>(*n);
    } else if (name == "chatter") {
      auto n = ParseInt(flag, value, 0, 100000);
      if (!n.ok()) return n.error();
      o.chatter = static_cast<int>(*n);
    } else if (name == "churn") {
      auto d = ParseDuration(value);
      if (!d.ok()) return base::Errorf("flag %s: %v", flag, d.error());
      // A given "0" is kept as a zero duration, which differs from leaving churn unset.
      o.churn = *d;
    } else if (name == "fault-version") {
      if (value.empty()) return base::Errorf("flag %s: empty version", flag);
      o.faults.version = value;
    } else if (name == "fault-error") {
      o.faults.error_message = value;
    } else if (name == "fault-drop-after") {
      // The smallest accepted value is 1.
      auto n = ParseInt(flag, value, 1, 1000000000);
      if (!n.ok()) return n.error();
      o.faults.drop_after = static_cast<int>(*n);
    } else if (name == "fault-slow") {
      auto d = ParseDuration(value);
      if (!d.ok()) return base::Errorf("flag %s: %v", flag, d.error());
      // duration_cast truncates: "1500us" becomes 1 ms, "500us" becomes 0.
      o.faults.slow = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else {
      return base::Errorf("flag provided but not defined: %s", flag);
    }
  }
  // Checked after the loop, so the order of the flags does not matter.
  if (!o.scenario_path.empty() && o.generate_peers) {
    return base::Error("--scenario and --generate cannot be used together");
  }
  // This tests whether --tcp was given, so "--tcp 0" satisfies it.
  if ((!o.proof_dir.empty() || !o.system_dir.empty()) && !o.tcp_port) {
    return base::Error("--proof-dir and --system-dir need --tcp");
  }
  return o;
}

}  // namespace lm::cmd::larkmesh_devd
