// A caching host-name resolver and a dialer that resolves a host once and
// races connections to its addresses.
//
//   auto r = std::make_shared<Resolver>();
//   r->LookupIPFallback = dnsfallback::Lookup;   // when the system resolver fails
//   r->UseLastGood = true;
//   Dialer d(netns::FromDialer(logf, {}), r);
//   Result<ConnPtr> c = d.DialContext(ctx, "tcp", "log.example.com:443");
//
// Resolver: address literals are answered at once; answers are cached for TTL
// (10 minutes by default) unless the preferred address is private; concurrent
// lookups of one host share one query (single flight); with UseLastGood a
// failed lookup answers with the last cached entry, expired or not. A query
// has its own limit, 10 s (3 s when UseLastGood has an entry to fall back on),
// and the fallback 30 s; these do not follow the caller's context, whose end
// only ends the caller's wait. Forward and LookupIPFallback must end when
// their context ends (SystemLookup does).
//
// Dialer: more than one IPv4 address races them with the IPv6 ones, IPv6
// first, a new attempt every 300 ms or at once after a failure; the first
// connection wins and later ones are closed. A failed dial asks the fallback
// for other addresses unless an address that failed has connected before.
//
// With LM_DEBUG_DNS_CACHE (read once) both log their steps through the
// process-wide line logger ("dnscache: ..."). The program reads it at
// start-up with ReadKnobs, so that a bad value stops it there and not at the
// first dial.
//
// Threads: a lookup in flight runs on one thread of the Resolver (one per
// host being resolved); a race runs one thread per attempt started, at most
// one per address. Every thread is joined by its owner: race attempts before
// DialContext returns, lookups by the next lookup or the Resolver's
// destructor, which cancels them first; a system-resolver call in progress
// is left to the look-up pool (see SystemLookup), so the destructor does not
// wait for it. Both types are safe for concurrent use.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "net/netaddr/netaddr.h"
#include "net/netns/netns.h"
#include "types/logger/logger.h"

namespace lm::net::dnscache {

using netaddr::Addr;
using LookupFunc =
    std::function<base::Result<std::vector<Addr>>(const base::Context& ctx, std::string_view host)>;

// The system resolver (getaddrinfo), all address families, on the look-up
// pool of netns: the wait ends with ctx.
base::Result<std::vector<Addr>> SystemLookup(const base::Context& ctx, std::string_view host);

// Reads the knob LM_DEBUG_DNS_CACHE now if it has not been read yet: a value
// that is no boolean ends the process with the knob's message.
void ReadKnobs();

// Whether ip is in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
bool IsPrivate(const Addr& ip);

// A resolution: the preferred address, an IPv6 one, and all of the answer.
struct IPs {
  Addr ip;
  Addr ip6;  // none when invalid
  std::vector<Addr> all;
};

// Chooses ip and ip6 from an answer, in order: the first IPv4 address becomes
// ip (the address that was ip before it becomes ip6); a non-IPv4 address is ip
// until an IPv4 one is seen, and ip6 after that (later ones replace it).
IPs PickIPs(const std::vector<Addr>& answer);

class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Settings: set before the first lookup.
  LookupFunc Forward;           // empty: the system resolver
  LookupFunc LookupIPFallback;  // optional
  base::Duration TTL{};         // zero or less: 10 minutes
  bool UseLastGood = false;
  // Diagnostics: the knob LM_DEBUG_DNS_CACHE and the process-wide line logger
  // unless set.
  std::optional<bool> debug;
  types::logger::Logf logf;

  base::Result<IPs> LookupIP(const base::Context& ctx, std::string_view host);

 private:
  friend class Dialer;
  struct Entry {
    IPs ips;
    base::TimePoint expires;
  };
  struct Call;

  // The shared lookup; runs on a lookup thread.
  base::Result<IPs> lookupIP(const std::string& host);
  std::optional<Entry> cached(const std::string& host, bool expiredToo);
  bool debugOn() const;
  template <class... A>
  void dlog(std::string_view format, const A&... a) const {
    if (!debugOn()) return;
    const std::array<base::Arg, sizeof...(A)> args{base::Arg(a)...};
    dlogv(format, args);
  }
  void dlogv(std::string_view format, base::Args args) const;

  base::Context life_;  // ends when the Resolver goes: ends the queries in flight
  base::CancelFunc endLife_;

  std::mutex mu_;  // guards ipCache_
  std::map<std::string, Entry> ipCache_;

  std::mutex sfMu_;  // guards calls_ and threads_
  std::map<std::string, std::shared_ptr<Call>> calls_;
  std::vector<std::pair<std::shared_ptr<Call>, std::thread>> threads_;
};

// The racing dialer over fwd (in this program the controlled dialer).
class Dialer final : public netns::Dialer {
 public:
  Dialer(netns::DialerPtr fwd, std::shared_ptr<Resolver> resolver);

  base::Result<netns::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                           std::string_view address) override;

  // How long after one start the race starts its next attempt.
  static constexpr base::Duration kRaceStep = std::chrono::milliseconds(300);

 private:
  struct DialCall;
  base::Result<netns::ConnPtr> dialOne(const base::Context& ctx, DialCall& dc, const Addr& ip);
  base::Result<netns::ConnPtr> race(const base::Context& ctx, DialCall& dc, std::vector<Addr> ips);
  bool trustworthy(DialCall& dc);

  netns::DialerPtr fwd_;
  std::shared_ptr<Resolver> dnsCache_;
  std::mutex mu_;  // guards pastConnect_; taken before a DialCall's mu
  std::map<Addr, base::TimePoint> pastConnect_;
};

}  // namespace lm::net::dnscache
