// The daemon's endpoints: accepting connections, telling the message protocol
// from HTTP, the sandboxed variant's admission, the local API, the upload
// tunnel and the log-in page.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/utf8.h"
#include "cmd/larkmesh-devd/backend.h"
#include "cmd/larkmesh-devd/endpoint.h"
#include "cmd/larkmesh-devd/http.h"
#include "cmd/larkmesh-devd/session.h"

namespace lm::cmd::larkmesh_devd {

namespace {

// Which listener accepted a connection. Unix connections are admitted as they are, TCP ones must
// present the same-user token, and web ones reach only the log-in page handlers.
enum class Route { kUnix, kTCP, kWeb };

// The longest first line on the TCP route: an HTTP request line, or the token.
constexpr size_t kMaxTokenLine = 8192;

// Gives the route's name for log lines. The final return covers values outside the three
// enumerators.
std::string_view RouteName(Route r) {
  switch (r) {
    case Route::kUnix:
      return "unix";
    case Route::kTCP:
      return "tcp";
    case Route::kWeb:
      return "web";
  }
  return "";
}

// Connects to "host:port" (a name, an IPv4 address or a bracketed IPv6 one),
// giving up after the timeout.
base::Result<safesocket::ConnPtr> DialTarget(const std::string& target,
                                             std::chrono::milliseconds timeout) {
  // A leading '[' marks a bracketed IPv6 literal that ends at "]:". Otherwise the last colon
  // splits host from port. Examples: "[::1]:8080" gives "::1" and "8080"; "example.com:443" gives
  // "example.com" and "443".
  std::string host, port;
  if (!target.empty() && target[0] == '[') {
    size_t end = target.find("]:");
    if (end == std::string::npos) return base::Errorf("address %q: missing port", target);
    host = target.substr(1, end - 1);
    port = target.substr(end + 2);
  } else {
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return base::Errorf("address %q: missing port", target);
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  // Targets such as "host:" or ":443" are refused before any lookup.
  if (host.empty() || port.empty()) return base::Errorf("address %q: missing host or port", target);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("dial tcp %s: lookup %s: %s", target, host, ::gai_strerror(rc));
  }
  // Each resolved address is tried in turn. If all of them fail, the error returned is the one
  // from the last attempt, or "no addresses" if none could even get a socket.
  base::Error last = base::Errorf("dial tcp %s: no addresses", target);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket is non-blocking so that connect returns at once with EINPROGRESS and the wait can
    // be bounded by poll.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
      // poll returning 0 means the timeout ran out. It is reported as ETIMEDOUT. When poll reports
      // the socket writable, SO_ERROR says whether the connect succeeded: zero means connected.
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
      }
    }
    // Once connected, the socket goes back to blocking mode for the relay's plain reads and
    // writes, and the address list is freed before returning.
    if (rc == 0) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      ::freeaddrinfo(res);
      return std::make_shared<safesocket::Conn>(fd);
    }
    // A failed address has its socket closed, and the loop moves on to the next one.
    last = base::Errorf("dial tcp %s: %v", target, base::Error::FromErrno(errno, "connect"));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

// Copies from one side to the other until either ends; returns the bytes copied.
int64_t Pipe(BufReader& from, safesocket::Conn& to) {
  // Copies with a 32 KiB buffer until a read fails or returns 0 at end of stream, or a write
  // fails. The total counts only chunks that were written successfully.
  int64_t total = 0;
  uint8_t buf[32 * 1024];
  for (;;) {
    auto n = from.Read(buf);
    if (!n.ok() || *n == 0) return total;
    if (!to.Write(std::span<const uint8_t>(buf, *n)).ok()) return total;
    total += static_cast<int64_t>(*n);
  }
}

// Stylesheet embedded in every page, so each page is self-contained.
constexpr std::string_view kPageStyle =
    "body{font-family:sans-serif;max-width:40em;margin:4em auto;color:#222}"
    "a.button{display:inline-block;padding:.6em 1.2em;background:#2f6fdb;color:#fff;"
    "border-radius:4px;text-decoration:none}code{background:#eee;padding:0 .3em}";

// The title is escaped in both <title> and <h1>. body_html is inserted as it is, so callers escape
// any names or URLs they put into it, as the callers below do.
HttpResponse Page(int code, std::string_view title, std::string_view body_html) {
  HttpResponse r;
  r.code = code;
  r.content_type = "text/html; charset=utf-8";
  r.body = base::Sprintf(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title><style>%s</style>"
      "</head><body><h1>%s</h1>%s</body></html>\n",
      base::utf8::EscapeMarkup(title), kPageStyle, base::utf8::EscapeMarkup(title), body_html);
  return r;
}

// GET /state: what the start page shows, for scripts and tests.
// {"State":"Running","LoginName":"...","WantRunning":true,"ExitNodeID":"..."}
HttpResponse StateJSON(const Backend::PageInfo& p) {
  // Keys are written in a fixed order. The response code keeps HttpResponse's default.
  base::JsonWriter w;
  w.BeginObject();
  w.PlainKey("State");
  w.String(p.state);
  w.PlainKey("LoginName");
  w.String(p.loginName);
  w.PlainKey("WantRunning");
  w.Bool(p.wantRunning);
  w.PlainKey("ExitNodeID");
  w.String(p.exitNodeID);
  w.EndObject();
  HttpResponse r;
  r.content_type = "application/json";
  r.body = w.Take() + "\n";
  return r;
}

}  // namespace

// Shared by the acceptor threads, connection threads and Stop. mu guards stopped, next_id, live,
// done and tunnels. ended signals Stop as entries leave live.
struct Server::Impl {
  Options opts;
  Scenario scenario;
  types::logger::Logf logf;
  std::string version;
  std::string token;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Listener> unix_l, tcp_l, web_l;
  ProofFiles proofs;
  std::vector<std::jthread> acceptors;

  std::mutex mu;
  std::condition_variable ended;  // a connection thread finished
  bool stopped = false;
  uint64_t next_id = 1;
  struct Live {
    safesocket::ConnPtr conn;
    std::thread thread;
  };
  // One entry per connection being served, keyed by id. The connection lets Stop close it, and the
  // thread is moved to done once it finishes.
  std::map<uint64_t, Live> live;
  std::vector<std::thread> done;             // finished connection threads, to be joined
  std::vector<safesocket::ConnPtr> tunnels;  // upstream sides of open tunnels

  void AcceptLoop(Listener* l, Route route);
  void Serve(uint64_t id, safesocket::ConnPtr conn, Route route);
  void ServeLocal(uint64_t id, std::shared_ptr<BufReader> r, Route route, bool token_ok);
  void ServeHTTP(uint64_t id, BufReader& r, Route route, bool token_ok);
  void ServeWeb(uint64_t id, BufReader& r);
  void Tunnel(uint64_t id, BufReader& r, const HttpRequest& req);
  void Respond(safesocket::Conn& c, const HttpResponse& resp);
  void ReapLocked();
  // Stays empty until the web listener exists. The backend's webBase callback builds its log-in
  // and approval links from this.
  std::string WebBase() const {
    return web_l ? base::Sprintf("http://127.0.0.1:%d", web_l->port()) : "";
  }
};

// The caller holds mu. A thread moves itself into done while holding mu and releases mu only as
// its function returns, so any thread seen here has finished, or is about to, and the join returns
// promptly.
void Server::Impl::ReapLocked() {
  for (auto& t : done) t.join();
  done.clear();
}

// One loop runs per listener and returns on the first Accept error. ErrClosed is what Stop's
// listener close produces, so it is not logged.
void Server::Impl::AcceptLoop(Listener* l, Route route) {
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      if (!base::Is(c.error(), base::ErrClosed)) {
        logf("devd: accept on %s: %v", RouteName(route), c.error());
      }
      return;
    }
    // Finished threads are reaped on every accept, which keeps done small. Checking stopped under
    // mu means a connection accepted during Stop is closed here rather than registered after
    // Stop's close sweep.
    std::lock_guard lock(mu);
    ReapLocked();
    if (stopped) {
      (*c)->Close();
      return;
    }
    uint64_t id = next_id++;
    // The thread is created while this loop holds mu. Its cleanup therefore cannot run before the
    // entry's thread field is filled in.
    auto& entry = live[id];
    entry.conn = *c;
    // A thread cannot join itself. Instead it moves its own std::thread into done, so the next
    // accept or Stop joins it, and then wakes Stop, which waits for live to empty.
    entry.thread = std::thread([this, id, conn = *c, route] {
      Serve(id, conn, route);
      std::lock_guard lock(mu);
      auto it = live.find(id);
      if (it != live.end()) {
        done.push_back(std::move(it->second.thread));
        live.erase(it);
      }
      ended.notify_all();
    });
  }
}

void Server::Impl::Serve(uint64_t id, safesocket::ConnPtr conn, Route route) {
  // There is one BufReader per connection, shared because the Session keeps it after Serve hands
  // it over.
  auto r = std::make_shared<BufReader>(conn);
  if (route == Route::kWeb) {
    ServeWeb(id, *r);
    conn->Close();
    return;
  }
  if (route == Route::kTCP) {
    // The sandboxed variant: a same-user token line, or an HTTP request that
    // carries the token as its basic-authentication password.
    auto first = r->PeekLine(kMaxTokenLine);
    // PeekLine does not consume anything, so the request line is still there for ReadHttpRequest.
    // Passing token_ok as false makes that request prove itself through its Authorization header.
    if (first.ok() && IsRequestLine(*first)) {
      ServeHTTP(id, *r, route, false);
      conn->Close();
      return;
    }
    // Otherwise the whole first line is the token. A client that closes before sending one is
    // dropped without a log line.
    auto line = r->ReadLine(kMaxTokenLine);
    if (!line.ok()) {
      if (!base::Is(line.error(), base::ErrEOF)) {
        logf("devd: tcp client %d: no token line: %v; closing", id, line.error());
      }
      conn->Close();
      return;
    }
    std::string_view tok = *line;
    while (!tok.empty() && (tok.back() == '\n' || tok.back() == '\r')) tok.remove_suffix(1);
    // Trailing CR and LF are stripped first, so "tok\r\n" and "tok\n" both match. The comparison
    // is constant-time.
    if (!ConstantTimeEqual(tok, token)) {
      logf("devd: tcp client %d: wrong same-user token; closing", id);
      conn->Close();
      return;
    }
    // The token is acknowledged with "#IPN\n". If the acknowledgement cannot be written, the
    // connection is closed.
    if (!conn->Write("#IPN\n").ok()) {
      conn->Close();
      return;
    }
    // After a good token, the same connection may carry HTTP or the message protocol, with
    // token_ok set to true.
    ServeLocal(id, r, route, true);
    return;
  }
  // Unix-socket clients skip any token.
  ServeLocal(id, r, route, true);
}

// After admission: the message protocol, or HTTP (the local API and, on the
// TCP route, the upload tunnel), told apart by the first bytes.
void Server::Impl::ServeLocal(uint64_t id, std::shared_ptr<BufReader> r, Route route,
                              bool token_ok) {
  // Up to 4 bytes are peeked without being consumed. A client that sends nothing is closed.
  auto head = r->Peek(4);
  if (!head.ok() || head->empty()) {
    r->conn()->Close();
    return;
  }
  // Anything that does not look like HTTP goes to the message protocol. Session::Run closes the
  // connection itself, so there is no Close after it.
  if (StartsLikeHTTP(*head)) {
    ServeHTTP(id, *r, route, token_ok);
    r->conn()->Close();
    return;
  }
  logf("devd: client %d connected (%s)", id, RouteName(route));
  Session s(id, r, *backend, opts.faults, version, logf);
  s.Run();
}

void Server::Impl::Respond(safesocket::Conn& c, const HttpResponse& resp) {
  // A slow fault delays every HTTP response by its duration. The write result is not checked,
  // since each caller closes the connection afterwards.
  if (opts.faults.slow.count() > 0) std::this_thread::sleep_for(opts.faults.slow);
  (void)c.Write(FormatHttpResponse(resp));
}

void Server::Impl::ServeHTTP(uint64_t id, BufReader& r, Route route, bool token_ok) {
  safesocket::Conn& c = *r.conn();
  // Serves exactly one request, and the caller closes afterwards. A client that hangs up gets no
  // reply; any other read error gets a 400 in JSON.
  auto req = ReadHttpRequest(r);
  if (!req.ok()) {
    base::Error err = req.error();
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrClosed)) return;
    logf("devd: http client %d: %v", id, err);
    Respond(c, JSONError(400, err.Text()));
    return;
  }
  logf("devd: <- http client %d (%s): %s %s", id, RouteName(route), req->method, req->target);

  // Unix clients and TCP clients past the token line are admitted. Others need Basic credentials
  // with an empty user name and the token as password, that is, ":<token>" base64-encoded.
  bool authed = route == Route::kUnix || token_ok;
  if (!authed) {
    auto creds = ParseBasicAuth(req->Header("Authorization"));
    authed = creds && creds->first.empty() && ConstantTimeEqual(creds->second, token);
  }
  if (!authed) {
    logf("devd: http client %d: refused: no valid same-user token", id);
    Respond(c, JSONError(403, "basic authentication with the same-user token is required"));
    return;
  }

  // CONNECT is served only on TCP after the token line. A client that authenticated only through
  // Basic credentials gets 403 even with the right token.
  if (req->method == "CONNECT") {
    if (route != Route::kTCP || !token_ok) {
      Respond(c, JSONError(403, "the tunnel is served after the token exchange only"));
      return;
    }
    Tunnel(id, r, *req);
    return;
  }
  std::string path = req->Path();
  // Only the status endpoint exists. A wrong method gets 405, a marshal failure 500, and every
  // other path 404.
  if (path == "/localapi/v0/status") {
    if (req->method != "GET") {
      Respond(c, JSONError(405, "want GET"));
      return;
    }
    auto body = ipnstate::Marshal(backend->Status());
    if (!body.ok()) {
      Respond(c, JSONError(500, body.error().Text()));
      return;
    }
    HttpResponse resp;
    resp.content_type = "application/json";
    resp.body = std::move(*body);
    resp.body += "\n";
    Respond(c, resp);
    return;
  }
  Respond(c, JSONError(404, base::Sprintf("%s not found", path)));
}

void Server::Impl::Tunnel(uint64_t id, BufReader& r, const HttpRequest& req) {
  safesocket::Conn& c = *r.conn();
  // The dial target is the CONNECT request's target, with a 10-second connect timeout. Failure is
  // answered with a bare HTTP/1.0 502.
  auto up = DialTarget(req.target, std::chrono::seconds(10));
  if (!up.ok()) {
    logf("devd: tunnel %d: %v", id, up.error());
    if (opts.faults.slow.count() > 0) std::this_thread::sleep_for(opts.faults.slow);
    (void)c.Write("HTTP/1.0 502 Bad Gateway\r\n\r\n");
    return;
  }
  safesocket::ConnPtr upstream = *up;
  {
    std::lock_guard lock(mu);
    if (stopped) {
      upstream->Close();
      return;
    }
    tunnels.push_back(upstream);
  }
  logf("devd: tunnel %d: relaying to %s", id, req.target);
  if (opts.faults.slow.count() > 0) std::this_thread::sleep_for(opts.faults.slow);
  if (!c.Write("HTTP/1.0 200 OK\r\n\r\n").ok()) {
    upstream->Close();
  }
  // Bytes the client sent right after its CONNECT headers may already sit in the reader's buffer.
  // They are forwarded before piping so none are lost.
  std::string early = r.TakeBuffered();
  int64_t sent = 0, received = 0;
  if (!early.empty() && upstream->Write(early).ok()) sent += static_cast<int64_t>(early.size());
  // One thread copies upstream to client and closes the client when upstream ends. This thread
  // copies client to upstream and then closes upstream. Each close ends the other side's reads, so
  // the join returns. The lambda captures by reference, which is why join comes before any of
  // those locals go away.
  std::thread down([&] {
    BufReader ur(upstream);
    received = Pipe(ur, c);
    c.Close();
  });
  sent += Pipe(r, *upstream);
  upstream->Close();
  down.join();
  c.Close();
  {
    std::lock_guard lock(mu);
    // The upstream is removed from tunnels, so Stop no longer closes it.
    std::erase(tunnels, upstream);
  }
  logf("devd: tunnel %d: closed (%d bytes up, %d bytes down)", id, sent, received);
}

void Server::Impl::ServeWeb(uint64_t id, BufReader& r) {
  safesocket::Conn& c = *r.conn();
  auto req = ReadHttpRequest(r);
  if (!req.ok()) {
    if (!base::Is(req.error(), base::ErrEOF) && !base::Is(req.error(), base::ErrClosed)) {
      Respond(c, Page(400, "Bad request", base::utf8::EscapeMarkup(req.error().Text())));
    }
    return;
  }
  std::string path = req->Path();
  // The codes after /login/ and /approve/ are replaced in the log line, so they never reach the
  // log.
  logf("devd: <- web client %d: %s %s", id, req->method,
       path.starts_with("/login/")     ? "/login/<code>"
       : path.starts_with("/approve/") ? "/approve/<code>"
                                       : path);
  // This page has no authentication. Only GET and HEAD are served.
  if (req->method != "GET" && req->method != "HEAD") {
    Respond(c, Page(405, "Method not allowed", "<p>Use GET.</p>"));
    return;
  }
  if (path.starts_with("/login/")) {
    // substr(7) takes what follows "/login/", so "/login/abc" passes "abc". The backend reports
    // whether a log-in was waiting for that code.
    if (backend->CompleteLogin(path.substr(7))) {
      auto p = backend->Page();
      // The approval button appears only when the backend has an approval URL pending. The login
      // name and URL are escaped.
      Respond(
          c, Page(200, "Logged in",
                  base::Sprintf("<p>You are logged in to the development network as "
                                "<b>%s</b>. You can close this window.</p>%s",
                                base::utf8::EscapeMarkup(p.loginName),
                                p.approveURL.empty()
                                    ? ""
                                    : "<p>This machine now waits for approval: <a class=\"button\" "
                                      "href=\"" +
                                          base::utf8::EscapeMarkup(p.approveURL) +
                                          "\">Approve this machine</a></p>")));
    } else {
      Respond(c, Page(404, "Log-in link expired",
                      "<p>No log-in is waiting for this link. Start the log-in again from the "
                      "program.</p>"));
    }
    return;
  }
  if (path.starts_with("/approve/")) {
    // substr(9) takes what follows "/approve/".
    if (backend->ApproveMachine(path.substr(9))) {
      Respond(c, Page(200, "Machine approved", "<p>This machine may join the network now.</p>"));
    } else {
      Respond(c, Page(404, "Approval link expired", "<p>This machine is not waiting.</p>"));
    }
    return;
  }
  // Returns the same state the start page shows, as JSON.
  if (path == "/state") {
    Respond(c, StateJSON(backend->Page()));
    return;
  }
  if (path == "/") {
    // Every value the start page interpolates is escaped. The log-in and approve buttons appear
    // only while the backend offers those URLs.
    auto p = backend->Page();
    std::string body =
        base::Sprintf("<p>Backend state: <code>%s</code></p><p>Account: <code>%s</code></p>",
                      base::utf8::EscapeMarkup(p.state),
                      base::utf8::EscapeMarkup(p.loginName.empty() ? "(logged out)" : p.loginName));
    if (!p.loginURL.empty()) {
      body += "<p><a class=\"button\" href=\"" + base::utf8::EscapeMarkup(p.loginURL) +
              "\">Log in as " + base::utf8::EscapeMarkup(p.account) + "</a></p>";
    }
    if (!p.approveURL.empty()) {
      body += "<p><a class=\"button\" href=\"" + base::utf8::EscapeMarkup(p.approveURL) +
              "\">Approve this machine</a></p>";
    }
    if (!opts.socket_path.empty()) {
      body += "<p>Socket: <code>" + base::utf8::EscapeMarkup(opts.socket_path) + "</code></p>";
    }
    Respond(c, Page(200, "Larkmesh development daemon", body));
    return;
  }
  Respond(c, Page(404, "Not found", "<p>Nothing here.</p>"));
}

// ---- Server ----

Server::Server(Options opts, Scenario scenario, types::logger::Logf logf)
    : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->scenario = std::move(scenario);
  impl_->logf = std::move(logf);
  // A version set in the faults overrides the real protocol version, so clients can be tested
  // against a mismatch.
  impl_->version = impl_->opts.faults.version ? *impl_->opts.faults.version : ipn::ipcVersion();
}

Server::~Server() {
  // Stop returns early once stopped is set, so calling it again here after an explicit Stop is
  // harmless.
  Stop();
}

base::Error Server::Start() {
  Impl& m = *impl_;
  // The token is made before any listener, because the proof files and the TCP admission both need
  // it.
  m.token = RandomToken();
  // The web listener comes before the backend, because the backend's webBase callback reads its
  // port.
  auto web = Listener::LoopbackTCP(m.opts.web_port);
  if (!web.ok()) return base::Errorf("log-in page: %v", web.error());
  m.web_l = std::move(*web);

  Backend::Config cfg;
  cfg.scenario = m.scenario;
  cfg.seed = m.opts.seed;
  cfg.version = m.version;
  cfg.churn = m.opts.churn;
  cfg.chatter = m.opts.chatter;
  cfg.logf = m.logf;
  // The callback holds a reference to the Impl, so it stays valid for as long as the Impl lives.
  cfg.webBase = [&m] { return m.WebBase(); };
  m.backend = std::make_unique<Backend>(std::move(cfg));

  auto ul = Listener::Unix(m.opts.socket_path, m.opts.socket_mode);
  if (!ul.ok()) return ul.error();
  m.unix_l = std::move(*ul);
  // The TCP route and its proof files exist only when a TCP port is configured. The proof records
  // the listener's actual port and the token.
  if (m.opts.tcp_port) {
    auto tl = Listener::LoopbackTCP(*m.opts.tcp_port);
    if (!tl.ok()) return tl.error();
    m.tcp_l = std::move(*tl);
    if (auto err =
            m.proofs.Write(m.opts.proof_dir, m.opts.system_dir, m.tcp_l->port(), m.token, m.logf)) {
      return base::Errorf("writing the same-user proof: %v", err);
    }
  }
  // Acceptors start last, once everything they use exists. An earlier error return leaves the
  // parts already made for Stop to close.
  m.acceptors.emplace_back([&m] { m.AcceptLoop(m.unix_l.get(), Route::kUnix); });
  if (m.tcp_l) m.acceptors.emplace_back([&m] { m.AcceptLoop(m.tcp_l.get(), Route::kTCP); });
  m.acceptors.emplace_back([&m] { m.AcceptLoop(m.web_l.get(), Route::kWeb); });
  m.logf("devd: serving %s (version %q)%s; log-in page %s", m.opts.socket_path, m.version,
         m.tcp_l ? base::Sprintf(", sandboxed variant on 127.0.0.1:%d", m.tcp_l->port()) : "",
         m.WebBase() + "/");
  return {};
}

// Order matters. Setting stopped makes later accepts and tunnels refuse. Closing listeners ends
// the acceptors, which clearing joins. Closing live connections and tunnels ends the blocked
// reads. Then Stop waits until every connection thread has left live and joins them. The proof
// files go last.
void Server::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopped) return;
    m.stopped = true;
  }
  for (Listener* l : {m.unix_l.get(), m.tcp_l.get(), m.web_l.get()}) {
    if (l) l->Close();
  }
  m.acceptors.clear();  // joins
  if (m.backend) m.backend->Stop();
  {
    std::lock_guard lock(m.mu);
    // Closing each connection makes its Serve or Session read fail, so its thread finishes and
    // removes itself.
    for (auto& [id, l] : m.live) l.conn->Close();
    for (auto& t : m.tunnels) t->Close();
  }
  // Connection threads remove themselves from `live` as they end.
  {
    std::unique_lock lock(m.mu);
    // Waits for ended until live is empty, then joins whatever is left in done.
    m.ended.wait(lock, [&] { return m.live.empty(); });
    m.ReapLocked();
  }
  m.proofs.Remove();
  m.logf("devd: stopped");
}

const std::string& Server::socket_path() const {
  return impl_->opts.socket_path;
}
int Server::tcp_port() const {
  // Returns 0 when no TCP listener was started.
  return impl_->tcp_l ? impl_->tcp_l->port() : 0;
}
int Server::web_port() const {
  return impl_->web_l ? impl_->web_l->port() : 0;
}
const std::string& Server::token() const {
  return impl_->token;
}
std::string Server::StateName() const {
  // Reports "NoState" until Start has created the backend.
  return impl_->backend ? ToString(impl_->backend->state()) : "NoState";
}

}  // namespace lm::cmd::larkmesh_devd
