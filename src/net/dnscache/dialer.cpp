/*
 * Dials a host:port by resolving the host once through the Resolver and then connecting to its
 * addresses. With at most one IPv4 address it tries the preferred address, then the IPv6 one; with
 * more it races them. A failed dial asks the resolver's fallback for more addresses, unless an
 * address that failed here has connected before. DialCall holds one call's failures and is shared
 * with its attempt threads. pastConnect_ remembers successes across calls and is locked before a
 * DialCall's mutex.
 */
#include <algorithm>
#include <set>

#include "net/dnscache/dnscache.h"

namespace lm::net::dnscache {

// fails maps each address that failed during this call to its error; race skips those addresses.
struct Dialer::DialCall {
  std::string network, address, host, port;
  std::mutex mu;  // guards fails
  std::map<Addr, base::Error> fails;
};

Dialer::Dialer(netns::DialerPtr fwd, std::shared_ptr<Resolver> resolver)
    : fwd_(std::move(fwd)), dnsCache_(std::move(resolver)) {}

// A success stamps the address in pastConnect_, which trustworthy reads. A failure is recorded in
// dc.fails, where emplace keeps only the first error per address.
base::Result<netns::ConnPtr> Dialer::dialOne(const base::Context& ctx, DialCall& dc,
                                             const Addr& ip) {
  base::Result<netns::ConnPtr> c =
      fwd_->DialContext(ctx, dc.network, netns::JoinHostPort(ip.String(), dc.port));
  if (c.ok()) {
    std::lock_guard l(mu_);
    pastConnect_[ip] = base::Clock::now();
  } else {
    std::lock_guard l(dc.mu);
    dc.fails.emplace(ip, c.error());
  }
  return c;
}

// True when an address that failed in this call has connected through this Dialer before. That
// points to a local failure rather than a bad answer, so the fallback is not asked.
bool Dialer::trustworthy(DialCall& dc) {
  std::lock_guard l(mu_);
  std::lock_guard l2(dc.mu);
  for (const auto& [ip, err] : dc.fails) {
    if (pastConnect_.contains(ip)) return true;
  }
  return false;
}

base::Result<netns::ConnPtr> Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                                 std::string_view address) {
  base::Result<netns::HostPort> hp = netns::SplitHostPort(address);
  // An address without a port is passed to fwd unchanged, with no lookup.
  if (!hp.ok()) return fwd_->DialContext(ctx, network, address);
  DialCall dc;
  dc.network = std::string(network);
  dc.address = std::string(address);
  dc.host = hp->host;
  dc.port = hp->port;

  base::Result<IPs> ips = dnsCache_->LookupIP(ctx, dc.host);
  if (!ips.ok()) return base::Errorf("failed to resolve %q: %w", dc.host, ips.error());

  base::Result<netns::ConnPtr> res = base::Error("no dial");
  int v4 = static_cast<int>(std::count_if(ips->all.begin(), ips->all.end(),
                                          [](const Addr& a) { return a.Is4() || a.Is4In6(); }));
  // For example, an answer with 2 IPv4 and 1 IPv6 address races all three. Mapped IPv4 addresses
  // are unmapped first.
  if (v4 > 1) {
    std::vector<Addr> list;
    for (const Addr& a : ips->all) {
      if (a.Is4() || a.Is4In6()) list.push_back(a.Unmap());
    }
    for (const Addr& a : ips->all) {
      if (a.Is6() && !a.Is4In6()) list.push_back(a);
    }
    res = race(ctx, dc, std::move(list));
  } else {
    dnsCache_->dlog("dnscache: dialing %s, %s for %s", dc.network, ips->ip, dc.address);
    // An invalid preferred address fails before any dial.
    if (!ips->ip.IsValid()) return base::Errorf("invalid IP %q", ips->ip.MarshalText());
    res = dialOne(ctx, dc, ips->ip);
    // An ended ctx stops here, so ip6 is not tried.
    if (res.ok() || ctx.Err()) return res;
    if (ips->ip6.IsValid()) res = dialOne(ctx, dc, ips->ip6);
  }
  if (res.ok() || ctx.Err()) return res;

  // A failed dial: when the answer is not known to work here, other addresses
  // from the fallback get a race.
  const LookupFunc& fallback = dnsCache_->LookupIPFallback;
  if (!fallback || trustworthy(dc)) return res;
  base::Result<std::vector<Addr>> more = fallback(ctx, dc.host);
  if (!more.ok()) return res;
  base::Result<netns::ConnPtr> second = race(ctx, dc, *more);
  // When the second race also fails, its error is dropped and the first failure is returned.
  return second.ok() ? second : res;
}

base::Result<netns::ConnPtr> Dialer::race(const base::Context& ctx, DialCall& dc,
                                          std::vector<Addr> ips) {
  // Without duplicates and without the addresses that already failed here.
  std::vector<Addr> list;
  {
    std::set<Addr> seen;
    std::lock_guard l(dc.mu);
    for (const Addr& a : ips) {
      // Duplicates and addresses already failed in this call are dropped before ordering.
      if (!seen.insert(a).second || dc.fails.contains(a)) continue;
      list.push_back(a);
    }
  }
  if (list.empty()) return base::Error("no IPs");

  // IPv6 first, then alternating.
  std::vector<Addr> v6, v4, order;
  for (const Addr& a : list) (a.Is4() || a.Is4In6() ? v4 : v6).push_back(a);
  // Example: v6 = {a}, v4 = {b, c} gives a, b, c. Round 0 adds a then b, round 1 adds c.
  for (size_t i = 0; i < std::max(v4.size(), v6.size()); i++) {
    if (i < v6.size()) order.push_back(v6[i]);
    if (i < v4.size()) order.push_back(v4[i]);
  }

  struct Outcome {
    base::Result<netns::ConnPtr> conn;
  };
  // Each address sends at most once, so a buffer of order.size() never blocks or refuses a result.
  base::Chan<Outcome> results(order.size());  // attempts never wait to report
  auto raceScope = base::WithCancel(ctx);
  auto raceCtx = raceScope.first;
  auto endRace = raceScope.second;
  std::vector<std::thread> attempts;
  size_t next = 0;
  auto startNext = [&] {
    if (next >= order.size()) return;
    Addr ip = order[next++];
    attempts.emplace_back([this, &dc, raceCtx = raceCtx, ip, results] {
      (void)results.TrySend(Outcome{dialOne(raceCtx, dc, ip)});
    });
  };

  // Only one attempt starts now. The others start when the step timer fires or when an attempt
  // fails.
  startNext();
  base::Timer step(kRaceStep);
  base::Result<netns::ConnPtr> winner = base::Error("no IPs");
  base::Error firstErr;
  size_t finished = 0;
  bool over = false;
  while (!over) {
    base::Selected s = base::Select(ctx,
                                    base::Case(results,
                                               [&](Outcome o) {
                                                 finished++;
                                                 if (o.conn.ok()) {
                                                   winner = std::move(o.conn);
                                                   over = true;
                                                   return;
                                                 }
                                                 if (!firstErr) firstErr = o.conn.error();
                                                 // Once every started address has failed, the race
                                                 // ends with no winner.
                                                 if (finished == order.size()) {
                                                   over = true;
                                                   return;
                                                 }
                                                 // A failure starts the next address at once and
                                                 // restarts the 300 ms step.
                                                 if (next < order.size()) {
                                                   startNext();
                                                   step.Reset(kRaceStep);
                                                 }
                                               }),
                                    base::Case(step.C(), [&](base::TimePoint) {
                                      if (next < order.size()) {
                                        startNext();
                                        step.Reset(kRaceStep);
                                      }
                                    }));
    // Select returns an error only when ctx ends. That error becomes the result.
    if (s.err) {
      winner = s.err;
      break;
    }
  }
  step.Stop();
  // Cancelling raceCtx ends the dials still running. The joins must finish before returning,
  // because the threads use dc and this.
  endRace();
  for (std::thread& t : attempts) t.join();
  // Connections that arrived after the race ended are closed.
  for (;;) {
    // A success that arrived after the winner, or after ctx ended, is closed, so only one
    // connection leaves the race.
    base::Result<Outcome> late = results.TryRecv();
    if (!late.ok()) break;
    if (late->conn.ok()) (*late->conn)->Close();
  }
  if (winner.ok()) return winner;
  if (ctx.Err()) return ctx.Err();
  // With no winner, an ended ctx's error comes first, then the first dial error, then "no IPs".
  return firstErr ? firstErr : winner.error();
}

}  // namespace lm::net::dnscache
