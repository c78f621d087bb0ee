// TLS client settings for the program's own HTTPS connections (log uploads,
// relay DNS requests), on OpenSSL 3.
//
// The library's chain and name check is replaced by ours, run once per
// handshake: the server's leaf is verified for server use, with the name
// asked for (its port removed) and the certificates the server sent after the
// leaf as intermediates, first against the system's roots (OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR choose them as for every
// other program) and, when that fails, against the built-in trust anchors
// only. Both failing rejects the handshake with the first step's error.
//
// The built-in anchors are a PEM bundle chosen when the program is built (see
// the README); they are parsed once, on first need, under a once-guard ("bogus
// PEM" ends the process) and then shared read-only by every handshake.
//
// SSLKEYLOGFILE (read once per process) makes every configuration append the
// session secrets of its handshakes to that file (created 0600) in the
// standard key-log format; LM_DEBUG_TLS_DIAL (read once) logs each step's
// result: "tlsdial(sys %q): %v", "tlsdial(bake %q): %v".
//
// Threads: none. A Config may be applied to any number of contexts and used by
// any number of concurrent handshakes.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "safesocket/safesocket.h"
#include "types/logger/logger.h"

namespace lm::net::tlsdial {

// A set of trust anchors from PEM text, parsed once on first use.
class Anchors {
 public:
  explicit Anchors(std::string pem) : pem_(std::move(pem)) {}
  ~Anchors();
  Anchors(const Anchors&) = delete;
  Anchors& operator=(const Anchors&) = delete;
  // The anchors as a verification store (parses on the first call; a text that
  // does not parse ends the process with "bogus PEM").
  X509_STORE* Store() const;
  // Whether Store() has been built.
  bool Built() const { return once_.Done(); }

 private:
  std::string pem_;
  mutable base::Once once_;
  mutable X509_STORE* store_ = nullptr;  // set once
};

// The anchors compiled into this program.
const Anchors& BuiltinAnchors();
// The compiled-in PEM bundle.
std::string_view BuiltinAnchorsPEM();

// What a Config starts from.
struct Base {
  bool InsecureSkipVerify = false;   // must stay false
  bool HasVerifyConnection = false;  // must stay false
};

// Settings beside the server name; the defaults are the program's.
struct Options {
  const Anchors* anchors = nullptr;       // nullptr: BuiltinAnchors()
  std::optional<bool> debug;              // nullopt: LM_DEBUG_TLS_DIAL
  types::logger::Logf logf;               // empty: the process-wide line logger
  std::optional<std::string> keyLogFile;  // nullopt: SSLKEYLOGFILE
};

// TLS client settings for one server name. Cheap to copy; copies share the
// loaded system roots and the key-log file.
class Config {
 public:
  const std::string& ServerName() const;

  // Installs the settings on an OpenSSL context: peer verification through the
  // check above, the key-log callback when a key-log file is set. For libcurl,
  // call it from CURLOPT_SSL_CTX_FUNCTION. A context that already has the
  // check installed ends the process ("unexpected base.VerifyConnection"), as
  // does one with verification turned off ("unexpected base.InsecureSkipVerify").
  // verifyErr, when given, receives the check's error for a rejected chain.
  void Apply(SSL_CTX* ctx, base::Error* verifyErr = nullptr) const;

  // A new client context with these settings.
  base::Result<std::shared_ptr<SSL_CTX>> NewContext() const;

  struct State;
  explicit Config(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> state() const { return s_; }

 private:
  friend base::Result<std::unique_ptr<class Conn>> Client(const base::Context&, safesocket::ConnPtr,
                                                          const Config&);
  void applyTo(SSL_CTX* ctx, bool keep, base::Error* verifyErr) const;
  base::Result<std::shared_ptr<SSL_CTX>> newContext(bool keep) const;
  std::shared_ptr<const State> s_;
};

// Builds the settings for host (its port, if any, is not part of the name
// checked). A base that disables verification or has its own check ends the
// process. A key-log file that cannot be opened ends the process.
Config MakeConfig(std::string_view host, const Base* base = nullptr, Options opts = {});

// The error the check gave a handshake on ssl (nil when it passed or did not run).
base::Error VerifyError(const SSL* ssl);

// A TLS client connection over a connected stream; one thread at a time.
class Conn {
 public:
  ~Conn();
  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Result<size_t> Write(std::string_view data);
  void Close();
  SSL* ssl() const { return ssl_; }

 private:
  friend base::Result<std::unique_ptr<Conn>> Client(const base::Context&, safesocket::ConnPtr,
                                                    const Config&);
  Conn(safesocket::ConnPtr c, std::shared_ptr<SSL_CTX> ctx, SSL* ssl)
      : raw_(std::move(c)), ctx_(std::move(ctx)), ssl_(ssl) {}
  safesocket::ConnPtr raw_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
};

// Runs the client handshake on conn with cfg (server name indication is the
// config's name unless it is an address). A rejected chain fails with the
// check's error; the context ending closes the stream and fails with its error.
base::Result<std::unique_ptr<Conn>> Client(const base::Context& ctx, safesocket::ConnPtr conn,
                                           const Config& cfg);

// ---- HTTPS requests (libcurl) ----

// Makes the connection for a request: network "tcp" and the URL's host:port.
using DialFunc = std::function<base::Result<safesocket::ConnPtr>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

struct HTTPSRequest {
  base::Context ctx;   // its end ends the request
  std::string Method;  // empty: GET
  std::string URL;     // https only
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  base::Duration Timeout{};  // the whole exchange; zero: none
  size_t MaxBody = 1 << 20;  // a longer response body fails the request
  bool HTTP1Only = false;
};

struct HTTPSResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Body;
};

// Sends req over a connection from dial (curl makes no connection and no
// name lookup of its own, and uses no proxy: that is the dialer's business),
// with TLS verified by cfg. Errors read "<Op> \"<url>\": <cause>"; a rejected
// chain gives the check's error, a timeout "context deadline exceeded
// (Client.Timeout exceeded while awaiting headers)".
// Runs on the calling thread; the context's end wakes it.
base::Result<HTTPSResponse> DoHTTPS(const HTTPSRequest& req, const DialFunc& dial,
                                    const Config& cfg);

// Connections for a libcurl handle from a DialFunc instead of curl's own
// connect (and name lookup and proxies), for https and plain http, with TLS
// verified by cfg when given. One transfer at a time on the handles it is
// installed on; it must outlive them (their connections close through it).
class CurlDial {
 public:
  explicit CurlDial(DialFunc dial, std::optional<Config> cfg = std::nullopt);
  ~CurlDial();
  CurlDial(const CurlDial&) = delete;
  CurlDial& operator=(const CurlDial&) = delete;

  // Sets the handle's connection options (and, with a Config, its TLS ones).
  void Install(CURL* e);
  // Before each transfer: the context for its dials and the URL's host:port;
  // clears the errors below.
  void Begin(const base::Context& ctx, std::string address);
  // Why the transfer's dial failed, and the TLS check's error, if either did.
  base::Error DialError() const;
  base::Error VerifyError() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A request's header lines for CURLOPT_HTTPHEADER, freed with the object. A
// line curl cannot store (out of memory) is left out.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  ~CurlHeaders() { curl_slist_free_all(l_); }
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;

  void Append(const std::string& line) {
    if (curl_slist* n = curl_slist_append(l_, line.c_str())) l_ = n;
  }
  curl_slist* get() const { return l_; }

 private:
  curl_slist* l_ = nullptr;
};

// A CURLOPT_HEADERFUNCTION that keeps the status of the response in the
// std::string that CURLOPT_HEADERDATA points to: what follows the protocol on
// a status line ("200 OK"), without the line's end or the spaces before it;
// the last status line wins (after interim responses). Other lines are passed.
size_t CurlStatusHeader(char* p, size_t size, size_t n, void* status);

// What a transfer that ran to its end came to: curl's result for it and the
// response's status code (0 when no response arrived).
struct CurlOutcome {
  CURLcode Result = CURLE_OK;
  long StatusCode = 0;
};

// Runs the transfer of the easy handle e on multi, which runs nothing else,
// on the calling thread until it ends or ctx does: the end of ctx wakes the
// wait at once and abandons the transfer. e is added to multi and removed
// again before the call returns (a connection curl keeps stays in multi's
// cache). Fails with ctx's error when ctx ended first, with curl's text when
// the multi handle fails, or with "transfer did not finish"; a transfer that
// ended, well or not, is an outcome.
base::Result<CurlOutcome> CurlPerform(const base::Context& ctx, CURLM* multi, CURL* e);

// The host:port a URL connects to (default port by scheme; IPv6 in brackets).
base::Result<std::string> URLAddress(std::string_view url);

}  // namespace lm::net::tlsdial
