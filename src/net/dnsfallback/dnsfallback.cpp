/*
 * Resolves a host name without the system resolver by asking relay servers over HTTPS. Candidates
 * turns a relay map, the compiled-in one by default, into a short interleaved list of relay host
 * names and addresses. LookupWith tries each candidate in order: it dials the candidate's address
 * directly, checks TLS against the relay's host name, asks /bootstrap-dns and decodes the JSON
 * answer with ParseAnswer. Failures are logged and the next candidate is tried; the first
 * non-empty answer wins.
 */
#include "net/dnsfallback/dnsfallback.h"

#include <algorithm>
#include <random>

#include "base/json_read.h"

namespace lm::net::dnsfallback {

// The compiled-in relay map (the build setting LM_RELAY_MAP_JSON).
extern const unsigned char RelayMapJSON_data[];
extern const std::size_t RelayMapJSON_size;

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCandidates = 6;
// Caps both the response body the HTTPS request may read and the size ParseAnswer accepts.
constexpr size_t kMaxAnswer = 64 << 10;  // a relay's answer is a few addresses

types::logger::Logf stdLogf() {
  return types::logger::Std().AsLogf();
}

void shuffleRandom(std::vector<nameIP>& v) {
  // One engine per thread, seeded once, so concurrent Candidates calls share no generator state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(v.begin(), v.end(), rng);
}

}  // namespace

const controlcfg::ZAROMap& BuiltinRelayMap() {
  // Decoded on the first call only, under the language's thread-safe static initialization; the
  // map is never freed, and a decode failure ends the process through Fatalf.
  static const controlcfg::ZAROMap* m = [] {
    auto* out = new controlcfg::ZAROMap();
    std::string_view json(reinterpret_cast<const char*>(RelayMapJSON_data), RelayMapJSON_size);
    if (base::Error err = base::Unmarshal(json, *out)) {
      types::logger::Std().Fatalf("dnsfallback: built-in relay map: %v", err);
    }
    return out;
  }();
  return *m;
}

std::vector<nameIP> Candidates(const controlcfg::ZAROMap& relays, const ShuffleFunc& shuffle) {
  std::vector<nameIP> v4, v6;
  for (const auto& [id, region] : relays.Regions) {
    for (const controlcfg::ZARONode& n : region.Nodes) {
      // An empty or unparsable field is skipped; Is4 keeps mapped IPv6 text out of the IPv4 list.
      if (base::Result<Addr> a = Addr::Parse(n.IPv4); a.ok() && a->Is4())
        v4.push_back({n.HostName, *a});
      if (base::Result<Addr> a = Addr::Parse(n.IPv6); a.ok() && a->Is6())
        v6.push_back({n.HostName, *a});
    }
  }
  const ShuffleFunc& mix = shuffle ? shuffle : ShuffleFunc(shuffleRandom);
  mix(v4);
  mix(v6);
  std::vector<nameIP> out;
  size_t i4 = 0, i6 = 0;
  // Alternates IPv4 then IPv6 up to kMaxCandidates. With five IPv4 and two IPv6 addresses: v4, v6,
  // v4, v6, v4, v4.
  while ((i4 < v4.size() || i6 < v6.size()) && out.size() < kMaxCandidates) {
    if (i4 < v4.size()) out.push_back(v4[i4++]);
    if (i6 < v6.size() && out.size() < kMaxCandidates) out.push_back(v6[i6++]);
  }
  return out;
}

base::Result<std::vector<Addr>> ParseAnswer(std::string_view body, std::string_view host) {
  // Size is checked before decoding, so an oversized body is never parsed.
  if (body.size() > kMaxAnswer) return base::Errorf("answer of %d bytes is too large", body.size());
  base::Map<std::string, base::List<std::string>> m;
  if (base::Error err = base::Unmarshal(body, m)) return err;
  std::vector<Addr> out;
  auto it = m.find(std::string(host));
  // A missing host yields an empty list, not an error; LookupWith then tries the next candidate.
  if (it == m.end()) return out;
  for (const std::string& s : it->second) {
    base::Result<Addr> a = Addr::Parse(s);
    // One unparsable address fails the whole answer.
    if (!a.ok()) return a.error();
    out.push_back(*a);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved bytes pass through; any other byte becomes %XX in uppercase hex, so "x/y" becomes
    // "x%2Fy".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Result<std::vector<Addr>> Lookup(const base::Context& ctx, std::string_view host) {
  return LookupWith(ctx, host, Options{});
}

base::Result<std::vector<Addr>> LookupWith(const base::Context& ctx, std::string_view host,
                                           const Options& opts) {
  if (base::Result<Addr> lit = Addr::Parse(host); lit.ok()) return std::vector<Addr>{*lit};
  types::logger::Logf logf = opts.logf ? opts.logf : stdLogf();
  std::vector<nameIP> cands =
      Candidates(opts.relays ? *opts.relays : BuiltinRelayMap(), opts.shuffle);
  if (cands.empty()) return base::Errorf("no DNS fallback options for %q", host);

  netns::DialerPtr dialer = opts.dialer;
  if (!dialer) {
    netns::DialerOptions d;
    d.KeepAlive = 30s;
    dialer = netns::FromDialer(stdLogf(), d);
  }
  std::string port = std::to_string(opts.port);
  for (const nameIP& c : cands) {
    // Checked before each candidate so an ended context stops the loop without another request.
    if (base::Error err = ctx.Err()) return err;
    std::string ip = c.ip.String();
    logf("trying bootstrapDNS(%q, %q) for %q ...", c.dnsName, ip, host);

    // Each request gets its own timeout nested in the caller's context.
    auto [reqCtx, cancel] = base::WithTimeout(ctx, opts.requestLimit);
    tlsdial::HTTPSRequest req;
    req.ctx = reqCtx;
    req.URL = "https://" + c.dnsName + "/bootstrap-dns?q=" + QueryEscape(host);
    req.MaxBody = kMaxAnswer;
    std::string target = netns::JoinHostPort(ip, port);
    // The address the HTTPS client asks for is ignored; every connection goes to the candidate's
    // address and port, while the URL's host name serves only TLS and the request.
    tlsdial::DialFunc dial = [&](const base::Context& dctx, std::string_view network,
                                 std::string_view) {
      return dialer->DialContext(dctx, network, target);
    };
    tlsdial::Config cfg = tlsdial::MakeConfig(c.dnsName, nullptr, opts.tls);
    base::Result<tlsdial::HTTPSResponse> resp = tlsdial::DoHTTPS(req, dial, cfg);
    cancel();

    base::Error err;
    base::Result<std::vector<Addr>> ips = std::vector<Addr>{};
    if (!resp.ok()) {
      err = resp.error();
    } else if (resp->StatusCode != 200) {
      // A non-200 reply becomes an error from its status text, or from its numeric code when the
      // text is empty.
      err = base::Error(resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status);
    } else {
      ips = ParseAnswer(resp->Body, host);
      if (!ips.ok()) err = ips.error();
    }
    if (err) {
      logf("bootstrapDNS(%q, %q) for %q error: %v", c.dnsName, ip, host, err);
      continue;
    }
    // A well-formed empty answer moves on to the next candidate without a log line.
    if (!ips->empty()) {
      logf("bootstrapDNS(%q, %q) for %q = %v", c.dnsName, ip, host, *ips);
      return *ips;
    }
  }
  // Reporting the context's error first tells an ended context apart from exhausted candidates.
  if (base::Error err = ctx.Err()) return err;
  return base::Errorf("no DNS fallback candidates remain for %q", host);
}

}  // namespace lm::net::dnsfallback
