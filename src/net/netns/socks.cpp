// A small SOCKS5 client (RFC 1928 connect, RFC 1929 user/password) and the
// proxy environment variables.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "net/netaddr/netaddr.h"
#include "net/netns/netns.h"

namespace lm::net::netns {

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 valid for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result views the same storage as s, so s must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Decodes %XX escapes of a URL's user information.
std::string unescape(std::string_view s) {
  std::string out;
  // A '%' without two hex digits after it is kept as it is: "a%3Ab" gives "a:b", but "a%3" stays
  // "a%3".
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Two hex digits give 0 to 255, which is narrowed to one char.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* replyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code";
  }
}

}  // namespace

std::optional<ProxyConfig> ProxyFromEnv(
    const std::function<std::string(std::string_view)>& getenv) {
  std::string v = getenv("ALL_PROXY");
  if (v.empty()) v = getenv("all_proxy");
  std::string_view s = trim(v);
  if (s.empty()) return std::nullopt;
  size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string sch = lower(s.substr(0, scheme));
  if (sch != "socks5" && sch != "socks5h") return std::nullopt;
  s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  ProxyConfig p;
  // rfind splits at the last '@', so an unescaped '@' stays in the user information.
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view info = s.substr(0, at);
    s.remove_prefix(at + 1);
    size_t colon = info.find(':');
    p.user = unescape(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = unescape(info.substr(colon + 1));
    // has_auth is set even for an empty "@host" prefix, with an empty user and password.
    p.has_auth = true;
    // The handshake sends each length in a single byte.
    if (p.user.size() > 255 || p.password.size() > 255) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  base::Result<HostPort> hp = SplitHostPort(s);
  if (!hp.ok()) {
    // No port: SOCKS5's own, 1080.
    std::string host(s);
    // "[::1]" loses its brackets; any bracket left after that makes the value invalid.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
    p.address = JoinHostPort(host, "1080");
  } else {
    // "host:" and ":port" are both rejected.
    if (hp->host.empty() || hp->port.empty()) return std::nullopt;
    p.address = JoinHostPort(hp->host, hp->port);
  }
  return p;
}

// Each comma-separated entry is tried in turn. "*" matches everything. An entry with '/' is a
// prefix that only an IP host can fall in, and an IP entry matches only an equal IP, both compared
// after unmapping. Any other entry is a name, compared in lowercase with any trailing dot dropped;
// ".corp.test" or "*.corp.test" matches corp.test and a.corp.test but not xcorp.test.
bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn) {
  std::string host = lower(hostIn);
  if (!host.empty() && host.back() == '.') host.pop_back();
  base::Result<netaddr::Addr> ip = netaddr::Addr::Parse(host);
  size_t start = 0;
  // The <= visits an empty last entry; setting start past the end stops the loop.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string_view entry = trim(noProxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      base::Result<netaddr::Prefix> pfx = netaddr::Prefix::Parse(entry);
      if (pfx.ok() && ip.ok() && pfx->Masked().Contains(ip->Unmap())) return true;
      continue;
    }
    if (base::Result<netaddr::Addr> e = netaddr::Addr::Parse(entry); e.ok()) {
      if (ip.ok() && e->Unmap() == ip->Unmap()) return true;
      continue;
    }
    std::string name = lower(entry);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with(".")) {
      if (host == name.substr(1) || host.ends_with(name)) return true;
      continue;
    }
    if (host == name) return true;
  }
  return false;
}

// Gets the full reply length from its first five bytes: type 1 gives 10, type 4 gives 22, and a
// name gives 7 plus its length, e.g. 11 bytes of name give 18. A nonzero reply code, a nonzero
// reserved byte, an empty name or an unknown type is an error.
base::Result<size_t> SocksReplyLength(std::span<const uint8_t> b) {
  if (b.size() < 5) return base::Errorf("SOCKS reply too short: %d bytes", b.size());
  if (b[0] != 5) return base::Errorf("unexpected protocol version %d", b[0]);
  if (b[1] != 0) return base::Errorf("unknown error %s", replyText(b[1]));
  if (b[2] != 0) return base::Errorf("non-zero reserved field %d", b[2]);
  switch (b[3]) {
    case 1:
      return size_t(4 + 4 + 2);
    case 4:
      return size_t(4 + 16 + 2);
    case 3:
      if (b[4] == 0) return base::Error("empty bound host name");
      return size_t(4 + 1 + b[4] + 2);
    default:
      return base::Errorf("unknown address type %d", b[3]);
  }
}

base::Result<std::string> ParseSocksReply(std::span<const uint8_t> b) {
  base::Result<size_t> want = SocksReplyLength(b);
  if (!want.ok()) return want.error();
  // The reply must be exactly the computed length, with no extra bytes after it.
  if (b.size() != *want) return base::Errorf("SOCKS reply of %d bytes, want %d", b.size(), *want);
  // The port is big-endian in the last two bytes: 0x1f, 0x90 gives 8080.
  uint16_t port = static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
  std::string host;
  if (b[3] == 1) {
    host = netaddr::Addr::From4({b[4], b[5], b[6], b[7]}).String();
  } else if (b[3] == 4) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data() + 4, 16);
    host = netaddr::Addr::From16(a).String();
  } else {
    // The name is copied raw, b[4] bytes starting after its length byte.
    host.assign(reinterpret_cast<const char*>(b.data()) + 5, b[4]);
  }
  return JoinHostPort(host, std::to_string(port));
}

namespace {

// Reaches the proxy through the forward dialer, then asks it over that connection to connect to
// the target, so the returned connection carries the target's stream.
class SOCKS5Dialer final : public Dialer {
 public:
  SOCKS5Dialer(ProxyConfig proxy, DialerPtr forward)
      : proxy_(std::move(proxy)), forward_(std::move(forward)) {}

  // Only TCP networks are handled, and the target must split into host and port. Every failure is
  // wrapped with the network, the proxy and the target.
  base::Result<ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    auto wrap = [&](const base::Error& e) {
      return base::Errorf("socks connect %s %s->%s: %w", network, proxy_.address, address, e);
    };
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return wrap(base::Errorf("network not implemented"));
    }
    base::Result<HostPort> hp = SplitHostPort(address);
    if (!hp.ok()) return wrap(hp.error());
    base::Result<ConnPtr> c = forward_->DialContext(ctx, network, proxy_.address);
    if (!c.ok()) return wrap(c.error());
    ConnPtr conn = *c;
    // The exchange below blocks on the connection; the context's end closes it.
    base::StopFunc stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
    base::Error err = handshake(*conn, hp->host, hp->port);
    // After stop the callback no longer runs; a context that ended between the handshake and stop
    // is caught by the check on the next line.
    stop();
    if (!err && ctx.Err()) err = ctx.Err();
    if (err) {
      conn->Close();
      // When the context ended, its error replaces the I/O error that the forced close caused.
      if (ctx.Err()) err = ctx.Err();
      return wrap(err);
    }
    return conn;
  }

 private:
  base::Error handshake(Conn& c, const std::string& host, const std::string& portText) {
    char* end = nullptr;
    // The whole text must be a decimal number: "" and "80x" are rejected, and so is any value
    // outside 0 to 65535.
    long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
      return base::Errorf("invalid port %q", portText);

    // Version 5 with one method, no authentication; when credentials are set, two methods are
    // offered: none and user/password.
    std::vector<uint8_t> hello{5, 1, 0};
    if (proxy_.has_auth) hello = {5, 2, 0, 2};
    if (base::Result<size_t> w = c.Write(hello); !w.ok()) return w.error();
    std::array<uint8_t, 2> method{};
    if (base::Error e = c.ReadFull(method)) return e;
    if (method[0] != 5) return base::Errorf("unexpected protocol version %d", method[0]);
    if (method[1] == 0xff) return base::Error("no acceptable authentication methods");
    // The proxy may still choose no authentication when credentials were offered; then this branch
    // is skipped.
    if (method[1] == 2) {
      if (!proxy_.has_auth) return base::Error("unsupported authentication method 2");
      // Sub-negotiation version 1, then the user and the password, each preceded by its length.
      std::vector<uint8_t> auth{1, static_cast<uint8_t>(proxy_.user.size())};
      auth.insert(auth.end(), proxy_.user.begin(), proxy_.user.end());
      auth.push_back(static_cast<uint8_t>(proxy_.password.size()));
      auth.insert(auth.end(), proxy_.password.begin(), proxy_.password.end());
      if (base::Result<size_t> w = c.Write(auth); !w.ok()) return w.error();
      std::array<uint8_t, 2> st{};
      if (base::Error e = c.ReadFull(st)) return e;
      if (st[0] != 1 || st[1] != 0) return base::Error("username/password authentication failed");
    } else if (method[1] != 0) {
      return base::Errorf("unsupported authentication method %d", method[1]);
    }

    std::vector<uint8_t> req{5, 1, 0};
    // An IP literal is sent as an address, an IPv4-mapped one as four bytes of type 1; anything
    // else goes as a name of type 3, which the proxy resolves.
    if (base::Result<netaddr::Addr> ip = netaddr::Addr::Parse(host); ip.ok()) {
      netaddr::Addr a = ip->Unmap();
      auto b = a.As16();
      if (a.Is4()) {
        req.push_back(1);
        req.insert(req.end(), b.begin() + 12, b.end());
      } else {
        req.push_back(4);
        req.insert(req.end(), b.begin(), b.end());
      }
    } else {
      if (host.size() > 255) return base::Error("FQDN too long");
      req.push_back(3);
      req.push_back(static_cast<uint8_t>(host.size()));
      req.insert(req.end(), host.begin(), host.end());
    }
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    if (base::Result<size_t> w = c.Write(req); !w.ok()) return w.error();

    // The reply: at most 4 + 1 + 255 + 2 bytes, its length known from the
    // first five.
    std::array<uint8_t, 4 + 1 + 255 + 2> reply{};
    if (base::Error e = c.ReadFull(std::span(reply.data(), 5))) return e;
    base::Result<size_t> n = SocksReplyLength(std::span(reply.data(), 5));
    if (!n.ok()) return n.error();
    // For example, an IPv4 reply reads 5 bytes first and then 5 more.
    if (base::Error e = c.ReadFull(std::span(reply.data() + 5, *n - 5))) return e;
    base::Result<std::string> bound = ParseSocksReply(std::span(reply.data(), *n));
    // The bound address is checked but then dropped; only whether it is valid matters here.
    return bound.ok() ? base::Error() : bound.error();
  }

  ProxyConfig proxy_;
  DialerPtr forward_;
};

}  // namespace

DialerPtr NewSOCKS5Dialer(ProxyConfig proxy, DialerPtr forward) {
  return std::make_shared<SOCKS5Dialer>(std::move(proxy), std::move(forward));
}

}  // namespace lm::net::netns
