// Certificates made by the tests (OpenSSL's API, P-256 keys) and a TLS server
// on loopback that echoes, or answers HTTP/1.1 requests with a handler.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/nettest.h"

namespace lm::tlstest {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

struct KeyCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string CertPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn signed by issuer (self-signed when issuer is null). A
// CA gets basic constraints CA:TRUE; a server certificate gets san (e.g.
// "DNS:relay.test,IP:127.0.0.1") and the server-auth usage.
inline KeyCert Make(const std::string& cn, const KeyCert* issuer, bool ca,
                    const std::string& san = "") {
  static std::atomic<long> serial{1000};
  KeyCert kc;
  kc.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, kc.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  if (ca) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "CA:FALSE");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(c, iss, NID_subject_alt_name, san.c_str());
  }
  addExt(c, iss, NID_subject_key_identifier, "hash");
  X509_sign(c, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());
  kc.cert.reset(c, X509_free);
  return kc;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An HTTP answer.
struct Answer {
  int status = 200;
  std::string body;
  int delayMs = 0;  // wait this long before answering
};
// path+query of a GET -> answer
using Handler = std::function<Answer(const std::string& target)>;

// A TLS server on ip presenting leaf (and the chain certificates after it).
// Without a handler it echoes; with one it answers each HTTP/1.1 request and
// closes.
class TLSServer {
 public:
  TLSServer(const std::string& ip, const KeyCert& leaf, std::vector<KeyCert> chain = {},
            Handler h = nullptr, uint16_t listenPort = 0)
      : handler_(std::move(h)) {
    // The server's writes to a client that has gone are errors, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
    for (const KeyCert& c : chain) {
      X509_up_ref(c.cert.get());
      SSL_CTX_add_extra_chain_cert(ctx_, c.cert.get());
    }
    srv_ = std::make_unique<nettest::Server>(
        ip, [this](int fd) { serve(fd); }, listenPort);
  }
  ~TLSServer() {
    srv_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string address() const { return srv_->address(); }
  uint16_t port() const { return srv_->port(); }
  int accepted() const { return srv_->accepted(); }
  int requests() const { return requests_.load(); }
  // Closes the listener and every connection (a held answer ends early).
  void Stop() { srv_->Stop(); }

 private:
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (handler_) {
        http(ssl, fd);
      } else {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) SSL_write(ssl, buf, n);
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }
  void http(SSL* ssl, int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    requests_++;
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    Answer a = handler_(req.substr(sp1 + 1, sp2 - sp1 - 1));
    if (a.delayMs > 0) {
      // Wait, or end early when the server stops (the connection is shut down).
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, a.delayMs);
      if (p.revents) return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) +
        (a.status == 200 ? " OK" : " Internal Server Error") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
        "\r\nConnection: close\r\n\r\n" + a.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_;
  Handler handler_;
  std::atomic<int> requests_{0};
  std::unique_ptr<nettest::Server> srv_;
};

}  // namespace lm::tlstest
