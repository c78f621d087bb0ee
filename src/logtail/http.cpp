// The uploader's HTTP client on libcurl: one handle kept across requests, so
// that connections are reused.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "envknob/envknob.h"
#include "logtail/logtail.h"
#include "net/netns/netns.h"

namespace lm::logtail {

namespace {

// scheme://host[:port] of a URL: error texts never carry the path (it holds
// the private ID).
std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', start);
  return std::string(url.substr(0, slash));
}

// The upper-case variable wins unless it is unset or empty; then the lower-case one is used, and
// "" when neither is set.
std::string getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

bool isLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host.ends_with(".localhost")) return true;
  return host.starts_with("127.");
}

// The HTTP proxy the environment names for a request to url (host without
// port), as "host:port" with its optional "user:password"; nullopt for none.
struct Proxy {
  std::string address;
  std::string auth;  // "user:password", or ""
};
base::Result<std::optional<Proxy>> proxyFor(std::string_view url, std::string_view host) {
  std::string v = url.starts_with("https://") ? getenv2("HTTPS_PROXY", "https_proxy")
                                              : getenv2("HTTP_PROXY", "http_proxy");
  // An empty optional with no error means connect directly.
  if (v.empty() || isLoopback(host)) return std::optional<Proxy>();
  if (net::netns::NoProxyMatches(getenv2("NO_PROXY", "no_proxy"), host)) {
    return std::optional<Proxy>();
  }
  std::string_view rest = v;
  if (size_t at = rest.find("://"); at != std::string_view::npos) {
    if (rest.substr(0, at) != "http") {
      return base::Errorf("proxy %q: only http:// proxies are supported here",
                          std::string(rest.substr(0, at)) + "://...");
    }
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  Proxy p;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    p.auth = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  // A bracketed IPv6 literal contains colons of its own, so there only "]:" shows a port: "[::1]"
  // gets ":80", while "[::1]:8080" is kept.
  bool hasPort = rest.starts_with("[") ? rest.find("]:") != std::string_view::npos
                                       : rest.find(':') != std::string_view::npos;
  p.address = hasPort ? std::string(rest) : std::string(rest) + ":80";
  return std::optional<Proxy>(std::move(p));
}

// A tunnel to address through an HTTP proxy, on a connection made by dial.
base::Result<safesocket::ConnPtr> dialTunnel(const net::tlsdial::DialFunc& dial,
                                             const base::Context& ctx, std::string_view network,
                                             std::string_view address, const Proxy& p) {
  // The proxy is reached with the same dial function as a direct connection, so any socket setup
  // done by the dialer applies to it too.
  base::Result<safesocket::ConnPtr> c = dial(ctx, network, p.address);
  if (!c.ok()) return base::Errorf("proxyconnect %s: %w", network, c.error());
  safesocket::ConnPtr conn = *c;
  // Closing the connection when ctx ends makes a blocked Write or ReadFull return; stop() below
  // removes this watcher once the handshake is over.
  base::StopFunc stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  std::string req = base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", address, address);
  if (!p.auth.empty()) req += "Proxy-Authorization: Basic " + base::Base64Encode(p.auth) + "\r\n";
  req += "\r\n";
  base::Error err;
  std::string head;
  if (auto w = conn->Write(req); !w.ok()) {
    err = w.error();
  } else {
    // Byte by byte: nothing after the header may be taken from the tunnel.
    uint8_t b = 0;
    // Reading stops at the first blank line or after 8192 bytes, whichever comes first, and the
    // status line is checked either way.
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
      base::Error e = conn->ReadFull(std::span(&b, 1));
      if (e) {
        err = e;
        break;
      }
      head.push_back(static_cast<char>(b));
    }
  }
  stop();
  // The handshake may finish while the watcher closes the connection, so an ended ctx is reported
  // even when no read failed.
  if (!err && ctx.Err()) err = ctx.Err();
  if (err) return base::Errorf("proxyconnect %s: %w", network, err);
  std::string status = head.substr(0, head.find("\r\n"));
  size_t sp = status.find(' ');
  // "HTTP/1.1 200 Connection established" has its first space at index 8 and "200" right after, so
  // it passes; "HTTP/1.1 407 Proxy Authentication Required" is returned as a refusal quoting that
  // line.
  if (!status.starts_with("HTTP/1.") || sp == std::string::npos ||
      status.compare(sp + 1, 3, "200") != 0) {
    return base::Errorf("proxyconnect %s: proxy refused: %s", network, status);
  }
  return conn;
}

// One easy handle and one multi handle are reused by every Post, and mu_ serializes the requests
// that share them.
class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(HTTPOptions opts) : opts_(std::move(opts)) {
    static std::once_flag global;
    // call_once runs the global init a single time even when several clients are built on
    // different threads.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // conns_ exists only with a caller-supplied Dial. Its lambda reads proxy_, which Post sets
    // under mu_ before each transfer.
    if (opts_.Dial) {
      // The proxy of the environment, if any, is reached through the dialer
      // too; curl sees only the tunnel.
      conns_.emplace(
          [this](const base::Context& ctx, std::string_view network,
                 std::string_view address) -> base::Result<safesocket::ConnPtr> {
            if (proxy_) return dialTunnel(opts_.Dial, ctx, network, address, *proxy_);
            return opts_.Dial(ctx, network, address);
          },
          opts_.TLS);
    }
    // An explicit HTTP1Only option overrides the environment knob, which applies only when the
    // option is unset.
    http1Only_ = opts_.HTTP1Only ? *opts_.HTTP1Only : envknob::boolOr("LM_DEBUG_FORCE_H1_LOGS", false);
    multi_ = curl_multi_init();
    e_ = curl_easy_init();
    // CURLMOPT_MAXCONNECTS bounds how many connections the multi handle keeps cached between
    // requests.
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, opts_.MaxIdleConns);
  }
  ~CurlClient() override {
    if (e_) curl_easy_cleanup(e_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  // mu_ is held for the whole request, so concurrent Posts run one after another. Every error text
  // starts with `where`, which carries only the origin.
  base::Result<HTTPResponse> Post(const HTTPRequest& req) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string where = base::Sprintf("Post %q", originOf(req.URL) + "/...");
    if (!e_ || !multi_) return base::Errorf("%s: curl: out of memory", where);
    if (!req.URL.starts_with("https://") && !req.URL.starts_with("http://"))
      return base::Errorf("%s: unsupported protocol scheme", where);
    base::Result<std::string> address = net::tlsdial::URLAddress(req.URL);
    if (!address.ok()) return base::Errorf("%s: %v", where, address.error());
    if (conns_) {
      base::Result<net::netns::HostPort> hp = net::netns::SplitHostPort(*address);
      base::Result<std::optional<Proxy>> p =
          proxyFor(req.URL, hp.ok() ? std::string_view(hp->host) : std::string_view());
      if (!p.ok()) return base::Errorf("%s: %v", where, p.error());
      proxy_ = std::move(*p);
    }

    // curl_easy_reset drops the previous request's options, but the connections cached by the
    // handles survive it, which is what allows reuse.
    curl_easy_reset(e_);
    struct Out {
      const HTTPRequest* req;
      HTTPResponse resp;
    } out{&req, {}};
    net::tlsdial::CurlHeaders headers;
    // A header with no value removes curl's own: "Expect:" stops the 100-continue wait on POST
    // bodies, and "Content-Type:" removes the form type curl adds for POSTFIELDS.
    headers.Append("Expect:");
    for (const auto& [k, v] : req.Header) headers.Append(k + ": " + v);
    headers.Append("Content-Type:");  // none: the server needs none
    // The error buffer lives only for this call; the next Post's curl_easy_reset clears curl's
    // pointer to it before it is set again.
    char errbuf[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(e_, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(e_, CURLOPT_PROTOCOLS_STR, "https,http");
    // NOSIGNAL keeps curl from using signals for timeouts, which matters in a multithreaded
    // process.
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    // CURL_HTTP_VERSION_2TLS tries HTTP/2 only over https; plain http stays on 1.1.
    curl_easy_setopt(e_, CURLOPT_HTTP_VERSION,
                     http1Only_ ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    // No User-Agent and no Accept-Encoding: curl sends neither unless told to.
    curl_easy_setopt(e_, CURLOPT_POST, 1L);
    // curl reads the body through this pointer without copying it, so req.Body must stay valid
    // until CurlPerform returns. The explicit size keeps NUL bytes in the body from cutting it
    // short.
    curl_easy_setopt(e_, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
      auto* o = static_cast<Out*>(ud);
      size_t len = size * n;
      // The room cannot wrap below zero: once the body holds MaxBody bytes, min gives MaxBody and
      // room is 0. Returning all of len keeps curl going, because a shorter return would abort the
      // transfer.
      size_t room = o->req->MaxBody - std::min(o->req->MaxBody, o->resp.Body.size());
      o->resp.Body.append(p, std::min(room, len));
      return len;  // the rest is read and dropped
    });
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &out);
    // A zero or negative Timeout leaves curl without a limit; 45 s becomes 45000 ms, and any
    // sub-millisecond part is truncated.
    if (req.Timeout > base::Duration::zero()) {
      curl_easy_setopt(e_, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count()));
    }
    if (conns_) {
      conns_->Install(e_);
      conns_->Begin(req.ctx, *address);
    }

    base::Result<net::tlsdial::CurlOutcome> done = net::tlsdial::CurlPerform(req.ctx, multi_, e_);

    if (!done.ok()) return base::Errorf("%s: %w", where, done.error());
    // Errors recorded by the caller's dialer, first dial and then verification, are reported
    // before curl's own, more generic result code.
    if (CURLcode res = done->Result; res != CURLE_OK) {
      if (conns_) {
        if (base::Error err = conns_->DialError()) return base::Errorf("%s: %w", where, err);
        if (base::Error err = conns_->VerifyError()) return base::Errorf("%s: %w", where, err);
      }
      // A timeout wraps ErrDeadlineExceeded so that callers can test for it with Is.
      if (res == CURLE_OPERATION_TIMEDOUT) {
        return base::Errorf("%s: %w (Client.Timeout exceeded while awaiting headers)", where,
                            base::ErrDeadlineExceeded);
      }
      // curl's own texts may quote the URL, whose path holds the private ID.
      std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(res);
      std::string origin = originOf(req.URL);
      if (std::string_view path = std::string_view(req.URL).substr(origin.size()); !path.empty()) {
        for (size_t at = 0; (at = msg.find(path, at)) != std::string::npos;) msg.replace(at, path.size(), "/...");
      }
      return base::Errorf("%s: %s", where, msg);
    }
    // Any status code counts as success here; the caller decides what a non-200 means.
    out.resp.StatusCode = static_cast<int>(done->StatusCode);
    return std::move(out.resp);
  }

 private:
  HTTPOptions opts_;
  bool http1Only_ = false;
  std::optional<Proxy> proxy_;  // for the request in progress
  std::optional<net::tlsdial::CurlDial> conns_;
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  CURL* e_ = nullptr;
};

}  // namespace

// Each call creates its own curl handles and connection cache.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPOptions opts) {
  return std::make_shared<CurlClient>(std::move(opts));
}

}  // namespace lm::logtail
