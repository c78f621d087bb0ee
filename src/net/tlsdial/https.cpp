// One HTTPS request on libcurl over a connection from the caller's dialer,
// verified with a Config.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tlsdial/tlsdial.h"

namespace lm::net::tlsdial {

namespace {

struct Transfer {
  const HTTPSRequest* req = nullptr;
  const DialFunc* dial = nullptr;
  const Config* cfg = nullptr;
  std::string address;  // host:port of the URL
  base::Error dialErr;
  base::Error verifyErr;
  // The dialled connection and the descriptor curl holds until the two are
  // joined (see openSocket).
  safesocket::ConnPtr dialled;
  curl_socket_t standIn = CURL_SOCKET_BAD;
  bool tooBig = false;
  HTTPSResponse resp;
};

// curl insists on connecting the descriptor it is given itself (libcurl 7.88
// ignores CURL_SOCKOPT_ALREADY_CONNECTED), and connect() fails on a connected
// stream. So curl gets a stand-in, an unconnected UDP socket that it connects
// to the loopback address of CURLOPT_CONNECT_TO without any traffic. Before
// the first TLS byte, when curl hands its new TLS context to sslContext, the
// dialled stream takes over the stand-in's descriptor number with dup3; from
// then on curl runs TLS over the dialled connection and finally closes it.
curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(clientp);
  base::Result<safesocket::ConnPtr> c = (*t->dial)(t->req->ctx, "tcp", t->address);
  if (!c.ok()) {
    t->dialErr = c.error();
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    t->dialErr = base::Error::FromErrno(errno, "socket");
    return CURL_SOCKET_BAD;
  }
  t->dialled = std::move(*c);
  t->standIn = fd;
  return fd;
}

CURLcode sslContext(CURL*, void* sslctx, void* clientp) {
  auto* t = static_cast<Transfer*>(clientp);
  t->cfg->Apply(static_cast<SSL_CTX*>(sslctx), &t->verifyErr);
  if (!t->dialled) return CURLE_OK;
  int fd = t->dialled->fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::dup3(fd, t->standIn, O_CLOEXEC) < 0) {
    t->dialErr = base::Error::FromErrno(errno, "dup3");
    return CURLE_COULDNT_CONNECT;
  }
  // curl's descriptor number is now the dialled connection; the connection
  // object closes only its own number.
  t->dialled.reset();
  return CURLE_OK;
}

size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->resp.Body.size() + size * n > t->req->MaxBody) {
    t->tooBig = true;
    return 0;  // ends the transfer
  }
  t->resp.Body.append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->resp.Status = std::string(rest);
  }
  return size * n;
}

struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  void Append(const std::string& s) {
    if (curl_slist* n = curl_slist_append(l, s.c_str())) l = n;
  }
};

}  // namespace

base::Result<HTTPSResponse> DoHTTPS(const HTTPSRequest& req, const DialFunc& dial,
                                    const Config& cfg) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string op = req.Method.empty() ? "Get" : req.Method;
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(op[i]));

  CURLU* u = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  bool parsed = u && !curl_url_set(u, CURLUPART_URL, req.URL.c_str(), 0) &&
                !curl_url_get(u, CURLUPART_HOST, &host, 0) &&
                !curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  Transfer t;
  if (parsed) {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    t.address = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!parsed || !req.URL.starts_with("https://"))
    return base::Errorf("%s %q: not an https URL", op, req.URL);
  t.req = &req;
  t.dial = &dial;
  t.cfg = &cfg;

  CURL* e = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!e || !multi) {
    curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    return base::Error("curl: out of memory");
  }
  SList connectTo, headers;
  connectTo.Append("::127.0.0.1:");  // no name lookups: the dialer makes the connection
  headers.Append("Expect:");
  for (const auto& [k, v] : req.Header) headers.Append(k + ": " + v);
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // proxies are the dialer's business
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.l);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The check of cfg has its own roots: curl loads no CA file of its own.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.l);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (req.HTTP1Only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (req.Timeout > base::Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count()));
  }
  if (req.Method.empty() || req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  curl_multi_add_handle(multi, e);
  base::StopFunc stop = base::AfterFunc(req.ctx, [multi] { curl_multi_wakeup(multi); });
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (req.ctx.Err()) {
      canceled = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 60'000, nullptr);
    if (mc != CURLM_OK) break;
    if (req.ctx.Err()) {
      canceled = true;
      break;
    }
  }
  stop();
  CURLcode res = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
      res = m->data.result;
      finished = true;
    }
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(multi, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  // A stand-in that never got its connection is curl's, and closed with the handle.

  if (canceled) return base::Errorf("%s %q: %w", op, req.URL, req.ctx.Err());
  if (mc != CURLM_OK) return base::Errorf("%s %q: %s", op, req.URL, curl_multi_strerror(mc));
  if (!finished) return base::Errorf("%s %q: transfer did not finish", op, req.URL);
  if (t.tooBig)
    return base::Errorf("%s %q: response body larger than %d bytes", op, req.URL, req.MaxBody);
  if (res != CURLE_OK) {
    if (t.dialErr) return base::Errorf("%s %q: %w", op, req.URL, t.dialErr);
    if (t.verifyErr) return base::Errorf("%s %q: %w", op, req.URL, t.verifyErr);
    if (res == CURLE_OPERATION_TIMEDOUT) {
      return base::Errorf("%s %q: %w (Client.Timeout exceeded while awaiting headers)", op, req.URL,
                          base::ErrDeadlineExceeded);
    }
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(res);
    return base::Errorf("%s %q: %s", op, req.URL, msg);
  }
  t.resp.StatusCode = static_cast<int>(code);
  return std::move(t.resp);
}

}  // namespace lm::net::tlsdial
