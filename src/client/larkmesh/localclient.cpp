/*
 * Sends HTTP requests to the local daemon through libcurl and turns its replies and failures into
 * errors a command line can show. LocalClient::send builds a request for a path.
 * doLocalRequestNiceError adds connection and access-denied wording. doLocalRequest attaches the
 * token and picks the dialer. httpClient::Do runs the transfer on a pooled curl handle whose
 * connections all come from that dialer, and Status shares one client among all callers.
 */
#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "base/fmt.h"
#include "base/json_read.h"
#include "client/larkmesh/larkmesh.h"
#include "net/tlsdial/tlsdial.h"

namespace lm::client::larkmesh {

namespace {

// Marks the dialer's refusal of a foreign address: that is not a failure to
// reach the daemon.
const base::Error errUnexpectedAddress{"unexpected URL address"};

// Strips the six ASCII white-space characters from both ends, so " 403 Forbidden\n" becomes "403
// Forbidden"; an all-space view comes back empty.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The daemon's message in an error body: its JSON "Error" when that is a
// non-empty text, else the body without surrounding white space.
std::string errorMessage(std::string_view body) {
  errorJSON j;
  // Unmarshal returns an empty error on success, so a parsed body with a non-empty Error wins;
  // text that is not JSON, or JSON without Error, falls through to the trimmed body.
  if (!base::Unmarshal(body, j) && !j.Error.empty()) return j.Error;
  return std::string(TrimSpace(body));
}

// The operation as an HTTP client names it in errors: "Get", "Post", ...
std::string urlErrorOp(std::string_view method) {
  std::string op(method);
  // Lower-cases every letter after the first: "POST" gives "Post" and "DELETE" gives "Delete"; an
  // empty method stays empty.
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(op[i]));
  return op;
}

// The host:port and the path of a URL.
struct URLParts {
  std::string address;
  std::string path;
};

// Uses curl's own parser so that the address matches what curl will connect to.
base::Result<URLParts> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Error("out of memory");
  URLParts parts;
  base::Error err;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0)) {
    err = base::Errorf("parse %q: %s", url, curl_url_strerror(rc));
  } else {
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) ||
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) ||
        curl_url_get(u, CURLUPART_PATH, &path, 0)) {
      err = base::Errorf("parse %q: missing host or port", url);
    } else {
      parts.address = std::string(host) + ":" + port;
      parts.path = path;
    }
    // curl_free accepts null, so all three are released whichever parts were filled.
    curl_free(host);
    curl_free(port);
    curl_free(path);
  }
  curl_url_cleanup(u);
  if (err) return err;
  return parts;
}

// Curl write callback that appends each chunk to the body; returning fewer than size * n bytes
// would make curl abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  static_cast<Response*>(userdata)->Body.append(p, size * n);
  return size * n;
}

}  // namespace

// The HTTP client: idle curl handles kept with their connections for the
// next request. A request takes a handle of its own, so requests on several
// threads never share one.
class httpClient {
 public:
  httpClient() {
    static std::once_flag global;
    // curl_global_init must run before any handle is made and is not thread-safe, so it runs once
    // per process, whichever client is built first.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~httpClient() = default;

  base::Result<Response> Do(const Request& req, const LocalClient::DialFunc& dial,
                            base::Error* dialErr);

 private:
  // One pooled unit: an easy handle, the multi handle it is performed on, and the connection
  // source that feeds them.
  struct Handle {
    // The dialer of the request in progress.
    const LocalClient::DialFunc* dial = nullptr;
    // Every connection curl makes comes from the dialer; the connections
    // curl keeps close through conns, so it outlives easy and multi.
    net::tlsdial::CurlDial conns{
        [this](const base::Context& ctx, std::string_view network, std::string_view address) {
          // Reads dial at connect time, so one Handle serves whichever dialer the current request
          // set; it must be non-null during a transfer and is null while idle.
          return (*dial)(ctx, network, address);
        }};
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    // The body runs before members are destroyed, so easy and multi are cleaned up while conns
    // still exists.
    ~Handle() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  // Reuses the most recently returned handle, with its open connections, or makes a fresh one; the
  // lock covers only the pool.
  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }
  void give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    // At most kMaxIdle handles wait; any handle returned beyond that is destroyed here, closing
    // its connections.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

base::Result<Response> httpClient::Do(const Request& req, const LocalClient::DialFunc& dial,
                                      base::Error* dialErr) {
  std::string op = urlErrorOp(req.Method);
  base::Result<URLParts> parts = parseURL(req.URL);
  if (!parts.ok()) return parts.error();

  std::unique_ptr<Handle> h = take();
  // A handle whose init failed is not pooled: it is destroyed on return.
  if (!h->multi || !h->easy) return base::Error("curl: out of memory");
  CURL* e = h->easy;
  // Clears the options of the previous request on a reused handle; its cached connections stay.
  curl_easy_reset(e);

  Response resp;
  h->dial = &dial;
  h->conns.Begin(req.ctx, parts->address);

  net::tlsdial::CurlHeaders headers;
  // No "Expect: 100-continue" round trip, no made-up content type.
  headers.Append("Expect:");
  bool typed = false;
  for (const auto& [k, v] : req.Header) {
    headers.Append(k + ": " + v);
    typed = typed || base::json_detail::EqualFoldASCII(k, "Content-Type");
  }
  // An empty "Content-Type:" removes the type curl would add for a body, unless the caller set
  // one; the check ignores case, so "content-type" counts.
  if (!typed) headers.Append("Content-Type:");
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps curl from using signals for time-outs, which a multi-threaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  h->conns.Install(e);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, net::tlsdial::CurlStatusHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp.Status);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // A plain GET uses HTTPGET and HEAD asks for no body. Any other method goes as a custom request:
  // DELETE with no body sends only the method, while POST or PUT send a body even at length 0.
  if (req.Method == "GET" && req.Body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
      // POSTFIELDS keeps a pointer, not a copy, so req.Body must live until the transfer ends,
      // which it does here.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  base::Result<net::tlsdial::CurlOutcome> done = net::tlsdial::CurlPerform(req.ctx, h->multi, e);
  // The header list, body and error buffer are this call's: drop curl's
  // pointers to them before the handle waits for its next request.
  curl_easy_reset(e);
  // Read before dial is cleared and the handle goes back, since another request may take it right
  // after give.
  base::Error failedDial = h->conns.DialError();
  h->dial = nullptr;
  give(std::move(h));

  if (!done.ok()) return base::Errorf("%s %q: %w", op, req.URL, done.error());
  if (CURLcode res = done->Result; res != CURLE_OK) {
    // The dialer's own error explains the failure better than curl's text, so it is what gets
    // wrapped.
    if (failedDial) {
      // The dialer's refusal of a foreign address is not a failure to reach
      // the daemon.
      if (dialErr && !base::Is(failedDial, errUnexpectedAddress)) *dialErr = failedDial;
      return base::Errorf("%s %q: %w", op, req.URL, failedDial);
    }
    // Curl's detailed message in the error buffer is preferred; an empty buffer falls back to the
    // generic text for the code.
    std::string_view msg = errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(res);
    return base::Errorf("%s %q: %s", op, req.URL, TrimSpace(msg));
  }
  // Any HTTP status counts as success here; callers decide what a 403 or 500 means.
  resp.StatusCode = static_cast<int>(done->StatusCode);
  return resp;
}

// ---- errors ----

std::string AccessDeniedError::Text() const {
  return base::Sprintf("Access denied: %v", err);
}

base::Error AccessDeniedError::AsError() const {
  return base::Error::Wrap(Text(), err);
}

// Works by text: a link in the cause chain matches when its text equals what AccessDeniedError
// prints around that link's own cause, so the match survives further wrapping.
bool IsAccessDenied(const base::Error& err) {
  for (base::Error e = err; e; e = e.Cause()) {
    base::Error cause = e.Cause();
    if (cause && e.Text() == AccessDeniedError{cause}.Text()) return true;
  }
  return false;
}

// ---- LocalClient ----

LocalClient::LocalClient() = default;
LocalClient::~LocalClient() = default;

base::Result<safesocket::ConnPtr> LocalClient::defaultDialer(const base::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view address) {
  // Stays an error when UseSocketOnly skips the look-up, which sends the dialer to the socket.
  base::Result<safesocket::PortAndToken> pt = base::Error("not looked up");
  if (!UseSocketOnly) pt = safesocket::LocalTCPPortAndToken();
  return defaultDialer(ctx, network, address, pt);
}

base::Result<safesocket::ConnPtr> LocalClient::defaultDialer(
    const base::Context&, std::string_view, std::string_view address,
    const base::Result<safesocket::PortAndToken>& pt) {
  // Only the daemon's own address is dialled; the wrapped marker lets Do tell this refusal from an
  // unreachable daemon.
  if (address != kLocalAddress) {
    return base::Error::Wrap(base::Sprintf("unexpected URL address %q", address),
                             errUnexpectedAddress);
  }
  // A looked-up TCP port wins. Otherwise it dials the Unix socket, using Socket or the default
  // path, with fallback turned off.
  if (!UseSocketOnly && pt.ok()) return safesocket::DialLocalhost(pt->port);
  safesocket::ConnectionStrategy s;
  s.path = Socket.empty() ? safesocket::DefaultSocketPath() : Socket;
  s.port = safesocket::kDefaultTCPPort;
  s.fallback = false;
  return safesocket::Connect(s);
}

base::Result<Response> LocalClient::doLocalRequest(const Request& req, base::Error* dialErr) {
  // The http client and its handle pool are made on first use and shared by later requests.
  once_.Do([this] { hc_ = std::make_unique<httpClient>(); });
  Request r = req;
  // One look-up per request: the port dialled and the token sent come from
  // the same proof, even when the daemon restarts between two look-ups.
  base::Result<safesocket::PortAndToken> pt = base::Error("not looked up");
  if (!UseSocketOnly) {
    pt = safesocket::LocalTCPPortAndToken();
    if (pt.ok()) {
      // Basic credentials with an empty user name and the token as password: the encoded text is
      // ":" followed by the token. A failed look-up sends no header.
      r.Header.emplace_back("Authorization", "Basic " + base::Base64Encode(":" + pt->token));
    }
  }
  // A caller-set Dial replaces the default and does not get this look-up's port.
  DialFunc dial = Dial;
  if (!dial) {
    // Used only while Do runs.
    dial = [this, &pt](const base::Context& ctx, std::string_view network,
                       std::string_view address) {
      return defaultDialer(ctx, network, address, pt);
    };
  }
  return hc_->Do(r, dial, dialErr);
}

base::Result<Response> LocalClient::DoLocalRequest(const Request& req) {
  return doLocalRequest(req, nullptr);
}

base::Result<Response> LocalClient::doLocalRequestNiceError(const Request& req) {
  base::Error dialErr;
  base::Result<Response> res = doLocalRequest(req, &dialErr);
  if (!res.ok()) {
    // Only a failure to reach the daemon gets the "not running?" wording with the request path; a
    // refused foreign address passes on as it is.
    if (dialErr) {
      std::string path;
      if (base::Result<URLParts> parts = parseURL(req.URL); parts.ok()) path = parts->path;
      return base::Errorf("Failed to connect to local Larkmesh daemon for %s; %s Error: %w", path,
                          "not running?", dialErr);
    }
    return res.error();
  }
  // A 403 becomes an AccessDeniedError carrying the daemon's message; other statuses go back
  // unchanged.
  if (res->StatusCode == 403) {
    return AccessDeniedError{base::Error(errorMessage(res->Body))}.AsError();
  }
  return res;
}

base::Result<std::string> LocalClient::send(const base::Context& ctx, std::string_view method,
                                            std::string_view path, int wantStatus,
                                            std::string_view body) {
  Request req;
  req.ctx = ctx;
  req.Method = std::string(method);
  // path is appended directly after the host, so it must carry its own leading "/".
  req.URL = "http://" + std::string(kLocalHost) + std::string(path);
  req.Body = std::string(body);
  base::Result<Response> res = doLocalRequestNiceError(req);
  if (!res.ok()) return res.error();
  // Only the expected status yields the body. Any other becomes an error: the daemon's JSON Error
  // when present, else the recorded status and the trimmed body.
  if (res->StatusCode == wantStatus) return std::move(res->Body);
  errorJSON j;
  if (!base::Unmarshal(res->Body, j) && !j.Error.empty()) return base::Error(j.Error);
  return base::Errorf("%v: %s", res->Status, TrimSpace(res->Body));
}

base::Result<ipnstate::Status> LocalClient::status(const base::Context& ctx,
                                                   std::string_view queryString) {
  // queryString is appended verbatim, so it carries its own "?".
  base::Result<std::string> body =
      send(ctx, "GET", "/localapi/v0/status" + std::string(queryString), 200, "");
  if (!body.ok()) return body.error();
  ipnstate::Status st;
  if (base::Error err = ipnstate::Unmarshal(*body, st)) return err;
  return st;
}

base::Result<ipnstate::Status> Status(const base::Context& ctx) {
  // Built once on first call, in a thread-safe way, and shared by every caller, so its handle pool
  // lasts across calls.
  static LocalClient client;
  return client.status(ctx, "");
}

}  // namespace lm::client::larkmesh
