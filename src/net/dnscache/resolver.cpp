/*
 * Resolves host names to IP sets, with a per-host cache and one shared lookup per host at a time.
 * LookupIP answers address literals at once and serves unexpired cache entries. Otherwise it joins
 * or starts a background thread for the host, registered in calls_ under sfMu_, and waits on that
 * call's done channel under its own context. The thread runs lookupIP, which tries Forward or the
 * system lookup, then LookupIPFallback, picks the IPs and caches non-private answers under mu_.
 * Every lookup's timeout derives from life_, which the destructor cancels before joining all
 * threads.
 */
#include "envknob/envknob.h"
#include "net/dnscache/dnscache.h"

namespace lm::net::dnscache {

namespace {

using namespace std::chrono_literals;

envknob::OnceBool debugDNSCache("LM_DEBUG_DNS_CACHE", false);

// Used when TTL is zero or negative.
constexpr base::Duration kDefaultTTL = 10min;
constexpr base::Duration kLookupLimit = 10s;
// Replaces kLookupLimit when UseLastGood holds and an expired entry exists, since that entry can
// still answer if the lookup fails.
constexpr base::Duration kLastGoodLookupLimit = 3s;
constexpr base::Duration kFallbackLimit = 30s;

}  // namespace

base::Result<std::vector<Addr>> SystemLookup(const base::Context& ctx, std::string_view host) {
  return netns::LookupHost(ctx, std::string(host));
}

void ReadKnobs() {
  (void)debugDNSCache.Get();
}

bool IsPrivate(const Addr& ip) {
  static const netaddr::Prefix ranges[] = {
      netaddr::Prefix::MustParse("10.0.0.0/8"), netaddr::Prefix::MustParse("172.16.0.0/12"),
      netaddr::Prefix::MustParse("192.168.0.0/16"), netaddr::Prefix::MustParse("fc00::/7")};
  Addr a = ip.WithZone("").Unmap();
  for (const auto& p : ranges) {
    if (p.Contains(a)) return true;
  }
  return false;
}

// ip becomes the first IPv4 address (unmapped), or the last non-IPv4 one if none comes first; ip6
// keeps a displaced or later IPv6 address. For [v6a, v6b, v4x, v6c]: ip=v6a, then v6b; at v4x
// ip6=v6b and ip=v4x; then ip6=v6c. Later IPv4 addresses stay only in all.
IPs PickIPs(const std::vector<Addr>& answer) {
  IPs r;
  r.all = answer;
  bool have4 = false;
  for (const Addr& a : answer) {
    if (a.Is4() || a.Is4In6()) {
      if (!have4) {
        if (r.ip.IsValid()) r.ip6 = r.ip;
        r.ip = a.Unmap();
        have4 = true;
      }
    } else if (!have4) {
      r.ip = a;
    } else {
      r.ip6 = a;
    }
  }
  return r;
}

// One shared lookup: its result, and a channel closed when it is there.
struct Resolver::Call {
  base::Chan<base::Unit> done{0};
  std::optional<base::Result<IPs>> result;  // written before done closes
  // Set after done closes, so the sweep in LookupIP joins only threads whose body has ended.
  std::atomic<bool> finished{false};
};

Resolver::Resolver() {
  std::tie(life_, endLife_) = base::WithCancel(base::Background());
}

Resolver::~Resolver() {
  endLife_();
  std::vector<std::pair<std::shared_ptr<Call>, std::thread>> ts;
  {
    std::lock_guard l(sfMu_);
    // Swapped out and joined outside the lock, because each thread takes sfMu_ to leave calls_;
    // joining under it could deadlock.
    ts.swap(threads_);
  }
  for (auto& [c, t] : ts) t.join();
}

bool Resolver::debugOn() const {
  // An explicit debug setting overrides the environment knob.
  return debug ? *debug : debugDNSCache.Get();
}

void Resolver::dlogv(std::string_view format, base::Args args) const {
  if (logf) {
    logf.Logv(format, args);
  } else {
    types::logger::Std().Printv(format, args);
  }
}

std::optional<Resolver::Entry> Resolver::cached(const std::string& host, bool expiredToo) {
  std::lock_guard l(mu_);
  auto it = ipCache_.find(host);
  if (it == ipCache_.end()) return std::nullopt;
  // An entry whose expiry instant has been reached already counts as expired.
  if (!expiredToo && base::Clock::now() >= it->second.expires) return std::nullopt;
  return it->second;
}

base::Result<IPs> Resolver::LookupIP(const base::Context& ctx, std::string_view hostIn) {
  std::string host(hostIn);
  if (base::Result<Addr> lit = Addr::Parse(host); lit.ok()) {
    dlog("dnscache: %q is an IP", host);
    IPs r;
    r.ip = lit->Is4In6() ? lit->Unmap() : *lit;
    r.all = {r.ip};
    return r;
  }
  if (std::optional<Entry> e = cached(host, false)) {
    dlog("dnscache: %q = %v (cached)", host, e->ips.ip);
    return e->ips;
  }

  std::shared_ptr<Call> call;
  {
    std::lock_guard l(sfMu_);
    // Threads of lookups that have ended are joined here.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->first->finished.load()) {
        it->second.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // A caller finding a running call for the host waits on it instead of starting another lookup.
    auto it = calls_.find(host);
    if (it != calls_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<Call>();
      calls_[host] = call;
      threads_.emplace_back(call, std::thread([this, call, host] {
                              base::Result<IPs> r = lookupIP(host);
                              {
                                std::lock_guard l(sfMu_);
                                // Leaving calls_ before the result is published means a caller
                                // arriving now starts a fresh lookup, which lookupIP's own cache
                                // check can answer.
                                calls_.erase(host);
                              }
                              // The result is stored before done closes, so every waiter that sees
                              // the close can read it.
                              call->result.emplace(std::move(r));
                              call->done.Close();
                              call->finished.store(true);
                            }));
    }
  }

  // ErrChanClosed means the call finished; any other error is the caller's context ending, which
  // returns while the thread keeps running.
  if (base::Result<base::Unit> w = call->done.Recv(ctx);
      !w.ok() && w.error() != base::ErrChanClosed) {
    dlog("dnscache: context done while resolving %q: %v", host, ctx.Err());
    return ctx.Err();
  }
  const base::Result<IPs>& r = *call->result;
  if (r.ok()) return r;
  if (UseLastGood) {
    if (std::optional<Entry> e = cached(host, true)) {
      dlog("dnscache: %q using %v after error", host, e->ips.ip);
      return e->ips;
    }
  }
  dlog("dnscache: error resolving %q: %v", host, r.error());
  return r.error();
}

base::Result<IPs> Resolver::lookupIP(const std::string& host) {
  // Checked again because another lookup may have filled the cache after the caller's check.
  if (std::optional<Entry> e = cached(host, false)) {
    dlog("dnscache: %q found in cache as %v", host, e->ips.ip);
    return e->ips;
  }
  base::Duration limit = kLookupLimit;
  if (UseLastGood && cached(host, true)) limit = kLastGoodLookupLimit;

  base::Result<std::vector<Addr>> answer = base::Error("no lookup");
  {
    auto [ctx, cancel] = base::WithTimeout(life_, limit);
    answer = Forward ? Forward(ctx, host) : SystemLookup(ctx, host);
    cancel();
  }
  // The fallback also runs when the primary lookup succeeds with no addresses.
  if ((!answer.ok() || answer->empty()) && LookupIPFallback) {
    auto [ctx, cancel] = base::WithTimeout(life_, kFallbackLimit);
    answer = LookupIPFallback(ctx, host);
    cancel();
  }
  if (!answer.ok()) return answer.error();
  if (answer->empty()) return base::Errorf("no IPs for %q found", host);

  IPs ips = PickIPs(*answer);
  // Only ips.ip is tested; a private primary address skips caching for the whole set.
  if (IsPrivate(ips.ip)) {
    dlog("dnscache: %q resolved to private IP %v; using but not caching", host, ips.ip);
    return ips;
  }
  dlog("dnscache: %q resolved to IP %v; caching", host, ips.ip);
  base::Duration ttl = TTL > base::Duration::zero() ? TTL : kDefaultTTL;
  std::lock_guard l(mu_);
  ipCache_[host] = Entry{ips, base::Clock::now() + ttl};
  return ips;
}

}  // namespace lm::net::dnscache
