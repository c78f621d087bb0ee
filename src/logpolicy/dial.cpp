// The upload transport and its dial procedure: direct, then the daemon's
// CONNECT tunnel, then the bootstrap dial through the DNS cache.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "envknob/envknob.h"
#include "logpolicy/logpolicy.h"
#include "net/dnscache/dnscache.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netns/netns.h"
#include "version/version.h"

namespace lm::logpolicy {

using namespace std::chrono_literals;
using safesocket::ConnPtr;

namespace {

// The longest answer head the tunnel may send before its blank line.
constexpr size_t kMaxTunnelHead = 8 << 10;

bool IsTCP(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

// Whether the running executable is the front end itself (the tunnel is its
// privilege, not that of tests and tools).
bool IsFrontEnd(const std::string& exePath) {
  std::string name(version::lastElement(exePath));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "larkmesh-gui" || name == "larkmesh-gui.exe";
}

}  // namespace

namespace {

// The exchange itself; conn is closed under it when the caller's context ends.
base::Error exchangeTunnelHead(safesocket::Conn& conn, std::string_view address) {
  auto w = conn.Write(base::Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", address));
  if (!w.ok()) return w.error();

  // The head is read a byte at a time: whatever follows it belongs to the
  // tunnelled connection.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxTunnelHead) return base::Error("malformed HTTP response: head too long");
    uint8_t b;
    if (base::Error err = conn.ReadFull(std::span(&b, 1))) {
      return base::Is(err, base::ErrEOF) && !head.empty() ? base::ErrUnexpectedEOF : err;
    }
    head.push_back(static_cast<char>(b));
  }
  std::string_view line(head);
  line = line.substr(0, line.find("\r\n"));
  // "HTTP/1.x NNN reason"
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
    return base::Errorf("malformed HTTP response %q", line);
  }
  std::string_view status = line.substr(sp + 1);
  if (status.size() < 3 || !std::all_of(status.begin(), status.begin() + 3,
                                        [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Errorf("malformed HTTP status code %q", status.substr(0, status.find(' ')));
  }
  if (status.substr(0, 3) == "200") return {};
  return base::Error(std::string(status));
}

}  // namespace

base::Error ConnectThroughDaemon(const base::Context& ctx, safesocket::Conn& conn,
                                 std::string_view address) {
  // The address goes into a request line: nothing in it may end the line.
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return base::Errorf("invalid tunnel address %q", address);
    }
  }
  // A daemon that takes the request and never answers would hold the read
  // for good: the context's end closes the connection under it.
  base::StopFunc stop = base::AfterFunc(ctx, [&conn] { conn.Close(); });
  base::Error err = exchangeTunnelHead(conn, address);
  stop();
  if (base::Error done = ctx.Err()) {
    conn.Close();
    return done;
  }
  return err;
}

tlsdial::DialFunc NewDialFunc(types::logger::Logf logf, DialHooks hooks) {
  if (!logf) logf = types::logger::Std().AsLogf();
  net::netns::DialerOptions opts;
  opts.Timeout = 30s;
  opts.KeepAlive = 30s;
  net::netns::DialerPtr direct = net::netns::FromDialer(logf, opts);
  if (!hooks.direct) {
    hooks.direct = [direct](const base::Context& ctx, std::string_view network,
                            std::string_view address) {
      return direct->DialContext(ctx, network, address);
    };
  }
  if (!hooks.daemon) {
    hooks.daemon = [](const base::Context& ctx) {
      return safesocket::Connect(
          ctx, {.path = "", .port = safesocket::kDefaultTCPPort, .fallback = true});
    };
  }
  if (!hooks.executablePath) hooks.executablePath = version::executablePath;
  if (!hooks.bootstrap) {
    hooks.bootstrap = [direct, logf](const base::Context& ctx, std::string_view network,
                                     std::string_view address) {
      // A fresh cache for every bootstrap dial: its answers and connection
      // history serve this one dial only.
      auto resolver = std::make_shared<net::dnscache::Resolver>();
      resolver->Forward = net::dnscache::SystemLookup;
      resolver->UseLastGood = true;
      resolver->LookupIPFallback = net::dnsfallback::Lookup;
      net::dnscache::Dialer d(direct, resolver);
      return d.DialContext(ctx, network, address);
    };
  }

  return [logf, hooks = std::move(hooks)](const base::Context& ctx, std::string_view network,
                                          std::string_view address) -> base::Result<ConnPtr> {
    auto start = std::chrono::steady_clock::now();
    auto c = hooks.direct(ctx, network, address);
    if (c.ok() || ctx.Err()) return c;
    auto elapsed =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    if (IsTCP(network) && IsFrontEnd(hooks.executablePath())) {
      auto conn = hooks.daemon(ctx);
      if (conn.ok()) {
        auto [tunnelCtx, endTunnel] = base::WithTimeout(ctx, hooks.tunnelLimit);
        base::Error err = ConnectThroughDaemon(tunnelCtx, **conn, address);
        endTunnel();
        if (!err) return conn;
        logf("logtail: CONNECT response error from larkmesh: %v", err);
        (*conn)->Close();
      }
      if (base::Error err = ctx.Err()) return err;
    }

    logf("logtail: dial %q failed: %v (in %v), trying bootstrap...", address, c.error(),
         std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    auto b = hooks.bootstrap(ctx, network, address);
    if (b.ok()) logf("logtail: bootstrap dial succeeded");
    return b;
  };
}

std::shared_ptr<logtail::HTTPClient> NewLogtailTransport(std::string_view host,
                                                         types::logger::Logf logf) {
  logtail::HTTPOptions opts;
  opts.Dial = NewDialFunc(logf);
  opts.TLS = tlsdial::MakeConfig(host);
  opts.MaxIdleConns = 2;
  return logtail::NewHTTPClient(std::move(opts));
}

}  // namespace lm::logpolicy
