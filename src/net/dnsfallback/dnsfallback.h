// The bootstrap lookup: resolves a host name without the system resolver by
// asking the relay servers over HTTPS ("GET https://<relay>/bootstrap-dns?q=
// <host>"), each reached by an address from the relay map built into the
// program (the build setting LM_RELAY_MAP_JSON).
//
// Candidates: every node's IPv4 and IPv6 address, each list shuffled, taken
// alternately (IPv4 first) until both run out or six are chosen. Each relay
// request has 3 s, goes through the controlled dialer (socket control and
// SOCKS5 proxy of netns) and the TLS check of tlsdial for the relay's host
// name; failures are logged and the next candidate is asked. Log lines go to
// the process-wide line logger.
//
// Threads: none; Lookup runs on the caller's thread and ends when its context
// ends. Safe to call from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "controlcfg/controlcfg.h"
#include "net/netaddr/netaddr.h"
#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "types/logger/logger.h"

namespace lm::net::dnsfallback {

using netaddr::Addr;

// A candidate: a relay's host name and one of its addresses.
struct nameIP {
  std::string dnsName;
  Addr ip;
  bool operator==(const nameIP&) const = default;
};

// The relay map compiled into the program (decoded once; a map that does not
// decode ends the process).
const controlcfg::ZAROMap& BuiltinRelayMap();

// Shuffles a candidate list in place.
using ShuffleFunc = std::function<void(std::vector<nameIP>&)>;

// The candidate sequence for a map (see the top of this file); shuffle empty
// shuffles uniformly at random.
std::vector<nameIP> Candidates(const controlcfg::ZAROMap& relays,
                               const ShuffleFunc& shuffle = nullptr);

// The addresses a relay's answer (a JSON object of host name -> address list)
// holds for host; an empty list when it has none. A body that is not such an
// object, or an address that does not parse, is an error.
base::Result<std::vector<Addr>> ParseAnswer(std::string_view body, std::string_view host);

// Query escaping of a URL component ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);

// Settings other than the program's (tests).
struct Options {
  const controlcfg::ZAROMap* relays = nullptr;  // nullptr: BuiltinRelayMap()
  uint16_t port = 443;                          // the relays' HTTPS port
  tlsdial::Options tls;                         // the TLS settings' options
  netns::DialerPtr dialer;                      // nullptr: netns::FromDialer, 30 s keep-alive
  ShuffleFunc shuffle;                          // empty: random
  types::logger::Logf logf;                     // empty: the process-wide line logger
  base::Duration requestLimit = std::chrono::seconds(3);
};

// The bootstrap lookup. An address literal is its own answer. Fails with
// "no DNS fallback options for %q" without candidates, with the context's
// error when it ends, else "no DNS fallback candidates remain for %q".
base::Result<std::vector<Addr>> Lookup(const base::Context& ctx, std::string_view host);
base::Result<std::vector<Addr>> LookupWith(const base::Context& ctx, std::string_view host,
                                           const Options& opts);

}  // namespace lm::net::dnsfallback
