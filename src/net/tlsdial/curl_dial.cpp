// libcurl over connections from the caller's dialer (see CurlDial in tlsdial.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tlsdial/tlsdial.h"

namespace lm::net::tlsdial {

// curl insists on connecting the descriptor it is given itself (libcurl 7.88
// ignores CURL_SOCKOPT_ALREADY_CONNECTED), and connect() fails on a connected
// stream. So curl gets a stand-in, an unconnected UDP socket that it connects
// to the loopback address of CURLOPT_CONNECT_TO without any traffic. Before
// the first byte of the connection (the TLS context's set-up for https, the
// pre-request hook for plain http), the dialled stream takes over the
// stand-in's descriptor number with dup3; from then on curl runs over the
// dialled connection and finally closes it.
struct CurlDial::State {
  DialFunc dial;
  std::optional<Config> cfg;
  base::Context ctx;
  std::string address;  // host:port of the current request's URL
  base::Error dialErr;
  base::Error verifyErr;
  // Stand-ins whose dialled connection has not taken their place yet.
  std::vector<std::pair<curl_socket_t, safesocket::ConnPtr>> pending;
  curl_slist* connectTo = nullptr;

  // Puts every pending connection in its stand-in's place.
  bool attach() {
    bool ok = true;
    for (auto& [standIn, conn] : pending) {
      int fd = conn->fd();
      // What curl would have set on a stream it connected itself (it set it
      // on the stand-in, where it does not apply); not a TCP stream: no matter.
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
          ::dup3(fd, standIn, O_CLOEXEC) < 0) {
        dialErr = base::Error::FromErrno(errno, "dup3");
        ok = false;
      }
      // The stand-in's number is now the dialled connection (or stays the
      // stand-in, which curl closes); the connection object closes only its own.
      // dup3 keeps the number close-on-exec (dup2 would clear that), so a
      // connection curl keeps is not handed to the programs this process starts.
    }
    pending.clear();
    return ok;
  }

  static curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr*) {
    auto* s = static_cast<State*>(clientp);
    base::Result<safesocket::ConnPtr> c = s->dial(s->ctx, "tcp", s->address);
    if (!c.ok()) {
      s->dialErr = c.error();
      return CURL_SOCKET_BAD;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      s->dialErr = base::Error::FromErrno(errno, "socket");
      return CURL_SOCKET_BAD;
    }
    s->pending.emplace_back(fd, std::move(*c));
    return fd;
  }

  static int closeSocket(void* clientp, curl_socket_t fd) {
    auto* s = static_cast<State*>(clientp);
    std::erase_if(s->pending, [fd](const auto& p) { return p.first == fd; });
    return ::close(fd);
  }

  static CURLcode sslContext(CURL*, void* sslctx, void* clientp) {
    auto* s = static_cast<State*>(clientp);
    if (s->cfg) s->cfg->Apply(static_cast<SSL_CTX*>(sslctx), &s->verifyErr);
    return s->attach() ? CURLE_OK : CURLE_COULDNT_CONNECT;
  }

  static int prereq(void* clientp, char*, char*, int, int) {
    auto* s = static_cast<State*>(clientp);
    return s->attach() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }
};

CurlDial::CurlDial(DialFunc dial, std::optional<Config> cfg) : s_(std::make_unique<State>()) {
  s_->dial = std::move(dial);
  s_->cfg = std::move(cfg);
  // No name lookups: the dialer makes the connection.
  s_->connectTo = curl_slist_append(nullptr, "::127.0.0.1:");
}

CurlDial::~CurlDial() {
  curl_slist_free_all(s_->connectTo);
}

void CurlDial::Install(CURL* e) {
  State* s = s_.get();
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // proxies are the dialer's business
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, s->connectTo);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &State::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &State::closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, s);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &State::sslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &State::prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, s);
  if (s->cfg) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The check of cfg has its own roots: curl loads no CA file of its own.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
}

void CurlDial::Begin(const base::Context& ctx, std::string address) {
  s_->ctx = ctx;
  s_->address = std::move(address);
  s_->dialErr = {};
  s_->verifyErr = {};
}

base::Error CurlDial::DialError() const {
  return s_->dialErr;
}

base::Error CurlDial::VerifyError() const {
  return s_->verifyErr;
}

base::Result<std::string> URLAddress(std::string_view url) {
  CURLU* u = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  std::string s(url);
  bool parsed = u && !curl_url_set(u, CURLUPART_URL, s.c_str(), 0) &&
                !curl_url_get(u, CURLUPART_HOST, &host, 0) &&
                !curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::string address;
  if (parsed) {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    address = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!parsed) return base::Error("not a URL");
  return address;
}

}  // namespace lm::net::tlsdial
