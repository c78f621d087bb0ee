/*
 * Builds TLS client settings for one server name and installs them on OpenSSL contexts, replacing
 * the library's certificate check with verifyConnection. MakeConfig fills a shared State with the
 * anchors, debug flag, logger, system root store and optional key-log descriptor. applyTo hangs a
 * Holder that points at that State on the context's ex-data, and the callbacks find the State
 * again from the SSL through holderOf and stateOf. Client builds one context per State under
 * ctxOnce, wraps the socket in a MSG_NOSIGNAL BIO and runs the handshake, closing the stream if
 * the base::Context ends first.
 */
#include "net/tlsdial/tlsdial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "envknob/envknob.h"

namespace lm::net::tlsdial {

// The compiled-in bundle (generated from the build setting LM_TLS_ANCHORS_PEM).
extern const unsigned char AnchorsPEM_data[];
extern const std::size_t AnchorsPEM_size;

namespace {

// Each knob is read once per process, and the matching field of Options in MakeConfig overrides
// it.
envknob::OnceBool debugTLSDial("LM_DEBUG_TLS_DIAL", false);
envknob::OnceString sslKeyLogFile("SSLKEYLOGFILE");

types::logger::Logf stdLogf() {
  return types::logger::Std().AsLogf();
}

// The system's roots: OpenSSL's default verify paths, loaded once for each
// value of SSL_CERT_FILE / SSL_CERT_DIR (so a change of either is seen).
std::shared_ptr<X509_STORE> systemRoots() {
  // The map is allocated once and never freed, so it stays valid during process exit. The mutex
  // guards both the lookup and the insert, so two racing callers with the same key cannot build
  // two stores.
  static std::mutex mu;
  static auto* stores =
      new std::map<std::pair<std::string, std::string>, std::shared_ptr<X509_STORE>>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // The key is the pair of values of the environment variables OpenSSL names for its default file
  // and directory. Unset and empty give the same key, because env maps a missing value to "".
  std::pair<std::string, std::string> key{env(X509_get_default_cert_file_env()),
                                          env(X509_get_default_cert_dir_env())};
  std::lock_guard l(mu);
  auto it = stores->find(key);
  if (it != stores->end()) return it->second;
  X509_STORE* sys = X509_STORE_new();
  X509_STORE_set_default_paths(sys);
  // Default paths that do not exist leave errors on OpenSSL's thread error queue. Clearing them
  // here keeps them out of a later sslError report.
  ERR_clear_error();
  auto store = std::shared_ptr<X509_STORE>(sys, X509_STORE_free);
  stores->emplace(key, store);
  return store;
}

}  // namespace

Anchors::~Anchors() {
  X509_STORE_free(store_);
}

X509_STORE* Anchors::Store() const {
  // Every certificate in the PEM text goes into a fresh store, and the loop ends at the first read
  // that returns nothing.
  once_.Do([this] {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size()));
    int n = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      n++;
    }
    unsigned long err = ERR_peek_last_error();
    // Reading also stops on a damaged certificate. Only a last error of "no start line" from the
    // PEM library means the text simply ran out. For example, two good certificates followed by
    // blank text give n == 2 and that error, so the store is accepted.
    bool clean = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    BIO_free(bio);
    // An empty bundle (n == 0) is fatal as well as a damaged one.
    if (n == 0 || !clean) types::logger::Std().Fatalf("bogus PEM");
    // store_ is set only after a full parse. The Anchors keeps ownership and its destructor frees
    // the store.
    store_ = store;
  });
  return store_;
}

std::string_view BuiltinAnchorsPEM() {
  return {reinterpret_cast<const char*>(AnchorsPEM_data), AnchorsPEM_size};
}

const Anchors& BuiltinAnchors() {
  // This is allocated once and never freed, so the returned reference stays valid for the whole
  // process, including during exit.
  static const Anchors* anchors = new Anchors(std::string(BuiltinAnchorsPEM()));
  return *anchors;
}

struct Config::State {
  std::string host;
  const Anchors* anchors = nullptr;
  bool debug = false;
  types::logger::Logf logf;
  std::shared_ptr<X509_STORE> system;  // OpenSSL's default verify paths
  std::shared_ptr<int> keyLogFd;       // the key-log file, when set

  // ctx starts as an error and is replaced once, by the first Client call on this State, with the
  // context that all its connections share.
  mutable std::once_flag ctxOnce;
  mutable base::Result<std::shared_ptr<SSL_CTX>> ctx{base::Error("not made")};
};

const std::string& Config::ServerName() const {
  return s_->host;
}

namespace {

// The settings a context carries. A context made for the settings' own cache
// does not keep them alive (they keep it).
struct Holder {
  // keep holds the State alive for contexts from Apply or NewContext. For Client's cached context
  // it is null, because the State owns that context and a strong reference back would form a
  // cycle.
  std::shared_ptr<const Config::State> keep;
  const Config::State* st = nullptr;
  // This is owned by the caller and written through on every rejection, so it must outlive the
  // handshakes on the context.
  base::Error* verifyErr = nullptr;  // where a rejection's error goes, if anywhere
};

// Ex-data slots: the settings on a context, the check's error on a connection.
int ctxIndex() {
  // The slot is registered once. Its free callback deletes the Holder when the SSL_CTX is freed,
  // so each context owns its own Holder.
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Holder*>(p); });
  return idx;
}
int sslIndex() {
  // The connection's slot owns a heap base::Error, which is deleted when the SSL is freed.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                        [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
                                          delete static_cast<base::Error*>(p);
                                        });
  return idx;
}

const Holder* holderOf(const SSL* ssl) {
  return static_cast<Holder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
}
const Config::State* stateOf(const SSL* ssl) {
  const Holder* h = holderOf(ssl);
  return h ? h->st : nullptr;
}

// The name without a port: "host:443" -> "host", "[::1]:443" -> "::1".
std::string withoutPort(std::string_view name) {
  // "[::1]:443" gives "::1". A '[' with no ']' falls through to the colon rule.
  if (!name.empty() && name.front() == '[') {
    size_t end = name.find(']');
    if (end != std::string_view::npos) return std::string(name.substr(1, end - 1));
  }
  size_t colon = name.rfind(':');
  // Only a single colon counts as a port separator, so a bare IPv6 address such as "::1" is left
  // whole. The port must be all digits, so "host:" and "host:http" keep their colon.
  if (colon != std::string_view::npos && name.find(':') == colon) {
    std::string_view port = name.substr(colon + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
      return std::string(name.substr(0, colon));
    }
  }
  return std::string(name);
}

bool isIPLiteral(const std::string& s) {
  unsigned char buf[16];
  // A name that parses in either family is an address literal. It is checked as an IP and gets no
  // SNI.
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Verifies leaf for server use under name against store; nil on success.
base::Error verifyAgainst(X509_STORE* store, X509* leaf, STACK_OF(X509) * inter,
                          const std::string& name) {
  X509_STORE_CTX* xs = X509_STORE_CTX_new();
  if (!xs || !X509_STORE_CTX_init(xs, store, leaf, inter)) {
    X509_STORE_CTX_free(xs);
    return base::Error("x509: out of memory");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(xs);
  // The leaf must be fit for TLS server use, besides chaining to the store.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Address literals go through OpenSSL's IP match and all other names through its host match. A
  // mismatch in either is reported with the name in the message.
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  int ok = X509_verify_cert(xs);
  base::Error err;
  if (ok != 1) {
    int code = X509_STORE_CTX_get_error(xs);
    if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      err = base::Errorf("x509: certificate is not valid for %q", name);
    } else {
      err = base::Errorf("x509: %s", X509_verify_cert_error_string(code));
    }
  }
  X509_STORE_CTX_free(xs);
  // Verification failures can leave entries on the thread's error queue. Clearing them keeps a
  // passed fallback or a later sslError free of stale errors.
  ERR_clear_error();
  return err;
}

// The connection check, in place of OpenSSL's chain and name check.
int verifyConnection(X509_STORE_CTX* xs, void*) {
  // During a handshake OpenSSL stores the SSL on the store context at this index. Without an SSL,
  // or without settings on its context, the chain is rejected.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const Config::State* st = ssl ? stateOf(ssl) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  if (!st || !leaf) {
    X509_STORE_CTX_set_error(xs, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = withoutPort(sni && *sni ? std::string_view(sni) : std::string_view(st->host));

  // untrusted is the chain as the server sent it, leaf first. Index 0 is skipped so only the
  // certificates after the leaf become intermediates. sk_X509_free frees only the stack, not those
  // borrowed certificates.
  std::unique_ptr<STACK_OF(X509), X509StackFree> inter(sk_X509_new_null());
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xs)) {
    for (int i = 1; i < sk_X509_num(sent); i++) sk_X509_push(inter.get(), sk_X509_value(sent, i));
  }

  // The system roots are tried first. With debug on, each step's result is logged under the
  // config's host.
  base::Error sysErr = verifyAgainst(st->system.get(), leaf, inter.get(), name);
  if (st->debug) st->logf("tlsdial(sys %q): %v", st->host, sysErr);
  if (!sysErr) {
    X509_STORE_CTX_set_error(xs, X509_V_OK);
    return 1;
  }
  // The built-in anchors are the fallback. Store() may parse them here, on the first handshake
  // that needs them.
  base::Error bakeErr = verifyAgainst(st->anchors->Store(), leaf, inter.get(), name);
  if (st->debug) st->logf("tlsdial(bake %q): %v", st->host, bakeErr);
  if (!bakeErr) {
    X509_STORE_CTX_set_error(xs, X509_V_OK);
    return 1;
  }
  // When both checks fail, the system step's error is reported, both to the caller's slot given to
  // Apply and to the connection's slot read by VerifyError. An error left there by an earlier
  // check on the same SSL is deleted first, so it does not leak.
  if (const Holder* h = holderOf(ssl); h && h->verifyErr) *h->verifyErr = sysErr;
  delete static_cast<base::Error*>(SSL_get_ex_data(ssl, sslIndex()));
  SSL_set_ex_data(ssl, sslIndex(), new base::Error(sysErr));
  // Returning 0 makes OpenSSL abort the handshake, because peer verification is on.
  X509_STORE_CTX_set_error(xs, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

void writeKeyLog(const SSL* ssl, const char* line) {
  const Config::State* st = stateOf(ssl);
  if (!st || !st->keyLogFd) return;
  // OpenSSL hands over each key-log line without its newline.
  std::string l(line);
  l.push_back('\n');
  // One write per line on an O_APPEND descriptor: lines of concurrent
  // handshakes do not interleave.
  [[maybe_unused]] ssize_t n = ::write(*st->keyLogFd, l.data(), l.size());
}

}  // namespace

void Config::Apply(SSL_CTX* ctx, base::Error* verifyErr) const {
  applyTo(ctx, true, verifyErr);
}

void Config::applyTo(SSL_CTX* ctx, bool keep, base::Error* verifyErr) const {
  // A context can carry only one Holder, so applying settings a second time ends the process.
  if (SSL_CTX_get_ex_data(ctx, ctxIndex()))
    types::logger::Std().Fatalf("unexpected base.VerifyConnection");
  // A context whose verify mode is still SSL_VERIFY_NONE ends the process. That is also a fresh
  // context's mode, which is why newContext sets peer verification first.
  if (SSL_CTX_get_verify_mode(ctx) == SSL_VERIFY_NONE) {
    types::logger::Std().Fatalf("unexpected base.InsecureSkipVerify");
  }
  // The Holder is owned by the context's ex-data and deleted with it by ctxIndex's free callback.
  SSL_CTX_set_ex_data(ctx, ctxIndex(), new Holder{keep ? s_ : nullptr, s_.get(), verifyErr});
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // verifyConnection replaces OpenSSL's whole chain build and check, so the context's own store is
  // never consulted.
  SSL_CTX_set_cert_verify_callback(ctx, verifyConnection, nullptr);
  if (s_->keyLogFd) SSL_CTX_set_keylog_callback(ctx, writeKeyLog);
}

base::Result<std::shared_ptr<SSL_CTX>> Config::NewContext() const {
  return newContext(true);
}

base::Result<std::shared_ptr<SSL_CTX>> Config::newContext(bool keep) const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Error("tls: cannot make a context");
  // Protocols older than TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // This must come before applyTo, which would otherwise see a fresh context's SSL_VERIFY_NONE and
  // end the process.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // keep is false only for Client's cached context, so that context does not hold its own State
  // alive.
  applyTo(ctx, keep, nullptr);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

Config MakeConfig(std::string_view host, const Base* base, Options opts) {
  if (base && base->InsecureSkipVerify)
    types::logger::Std().Fatalf("unexpected base.InsecureSkipVerify");
  if (base && base->HasVerifyConnection)
    types::logger::Std().Fatalf("unexpected base.VerifyConnection");
  auto st = std::make_shared<Config::State>();
  st->host = std::string(host);
  st->anchors = opts.anchors ? opts.anchors : &BuiltinAnchors();
  // Each unset option falls back to its process-wide default: the environment knob or the standard
  // logger.
  st->debug = opts.debug ? *opts.debug : debugTLSDial.Get();
  st->logf = opts.logf ? opts.logf : stdLogf();
  st->system = systemRoots();

  std::string keyLog = opts.keyLogFile ? *opts.keyLogFile : sslKeyLogFile.Get();
  if (!keyLog.empty()) {
    // The file is opened for appending, created with mode 0600 and not inherited across exec. Any
    // open failure ends the process.
    int fd = ::open(keyLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) types::logger::Std().Fatalf("%v", base::Error::FromErrno(errno, "open", keyLog));
    st->logf("WARNING: writing to SSLKEYLOGFILE %v", keyLog);
    // The descriptor is shared by every copy of this Config and by contexts that keep the State,
    // and it is closed when the last of them goes.
    st->keyLogFd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
  }
  return Config(std::move(st));
}

base::Error VerifyError(const SSL* ssl) {
  // A null slot means the check did not reject on this SSL.
  auto* e = static_cast<base::Error*>(SSL_get_ex_data(ssl, sslIndex()));
  return e ? *e : base::Error();
}

// ---- a client connection ----

namespace {

base::Error sslError(std::string_view op) {
  // The oldest queued error is taken and the rest are discarded. An empty queue means the stream
  // ended without an OpenSSL error, which is reported as a closed connection.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return base::Errorf("tls: %s: connection closed", op);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("tls: %s: %s", op, buf);
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away is an
// error for this connection, not a SIGPIPE for the process.
int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  // The descriptor is stored as an integer in the BIO's data pointer by newSocketBIO.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // No retry flag is ever set, so only EINTR is retried. An EAGAIN or any other failure is final
  // for OpenSSL.
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r >= 0) {
      *written = static_cast<size_t>(r);
      return 1;
    }
    if (errno != EINTR) return 0;
  }
}
int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return 1;
    }
    // recv returning 0 is the peer's end of stream. Returning 0 without a retry flag tells OpenSSL
    // the read failed.
    if (r == 0) return 0;
    if (errno != EINTR) return 0;
  }
}
long bioCtrl(BIO*, int cmd, long, void*) {
  // Only a flush is answered, as done. Every other control, including queries for pending bytes,
  // gets 0.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}
int bioCreate(BIO* b) {
  // There is nothing to allocate and no destroy method, so freeing the BIO leaves the descriptor
  // open for its Conn to close.
  BIO_set_init(b, 1);
  return 1;
}

BIO* newSocketBIO(int fd) {
  static BIO_METHOD* method = [] {
    // The method is built once with a fresh type index and kept for the life of the process.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "larkmesh socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

}  // namespace

Conn::~Conn() {
  // SSL_free also frees the BIO attached by SSL_set_bio. It runs before the members are destroyed,
  // so ctx_ still holds the context while the SSL is freed.
  SSL_free(ssl_);
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
  if (rc == 1) return got;
  int e = SSL_get_error(ssl_, rc);
  // A clean close_notify from the peer is end of file.
  if (e == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
  // A stream closed underneath the call, by Close or by Client's context, reports ErrClosed
  // instead of OpenSSL's error.
  if (raw_->closed()) return base::ErrClosed;
  return sslError("read");
}

base::Result<size_t> Conn::Write(std::string_view data) {
  size_t put = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) return put;
  if (raw_->closed()) return base::ErrClosed;
  return sslError("write");
}

void Conn::Close() {
  // This only shuts the stream down, which wakes a blocked Read on another thread. It sends no
  // close_notify and frees nothing.
  raw_->Close();
}

base::Result<std::unique_ptr<Conn>> Client(const base::Context& ctx, safesocket::ConnPtr conn,
                                           const Config& cfg) {
  const Config::State* st = cfg.state().get();
  // The first Client on a State builds the shared context, with keep false. A failure is cached as
  // well, and every later call returns it.
  std::call_once(st->ctxOnce, [&] { st->ctx = cfg.newContext(false); });
  if (!st->ctx.ok()) return st->ctx.error();
  SSL* ssl = SSL_new(st->ctx->get());
  if (!ssl) return base::Error("tls: cannot make a connection");
  // c owns the SSL from here on, so each early return below frees it, and c keeps a reference to
  // the context.
  std::unique_ptr<Conn> c(new Conn(conn, *st->ctx, ssl));
  BIO* bio = newSocketBIO(conn->fd());
  if (!bio) return base::Error("tls: cannot make a connection");
  // One BIO serves both directions, and the SSL takes a single ownership of it.
  SSL_set_bio(ssl, bio, bio);
  std::string name = withoutPort(st->host);
  if (!isIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  // If the context ends while SSL_connect blocks, the stream is closed so the blocked send or recv
  // fails and the handshake returns. stop() cancels that afterwards.
  base::StopFunc stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  int rc = SSL_connect(ssl);
  stop();
  // A handshake that succeeds just as the context ends still fails with the context's error.
  if (rc == 1 && !ctx.Err()) return c;
  if (ctx.Err()) {
    ERR_clear_error();
    conn->Close();
    return ctx.Err();
  }
  // A rejection by verifyConnection is reported with its own error rather than OpenSSL's generic
  // verify failure.
  if (base::Error v = VerifyError(ssl)) {
    ERR_clear_error();
    return v;
  }
  return sslError("handshake");
}

}  // namespace lm::net::tlsdial
