// The authority and server certificate of the development log server.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

#include "cmd/larkmesh-logd/logd.h"

namespace lm::cmd::larkmesh_logd {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes only the oldest error queued by OpenSSL. With an empty queue, opensslError("X509_sign")
// gives "X509_sign: failed".
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + (buf[0] ? buf : "failed");
}

// The context carries issuer and subject so that "hash" and "keyid" values can be computed; nodb
// means no configuration sections can be referenced.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for cn with key, signed by issuer/issuerKey (itself when null).
base::Result<CertPtr> makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuerKey, bool ca) {
  CertPtr c(X509_new(), X509_free);
  if (!c) return base::Error(opensslError("X509_new"));
  // Version numbers start at zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Shifting right by one clears the top bit, so the random serial is below 2^63 and stays
  // positive.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), serial >> 1);
  // Valid from an hour in the past until a year from now, so a clock running slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 365);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate names and signs itself; the authority is made this way.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    // The authority gets a subject key identifier computed from its public key. The leaf's "keyid"
    // below copies that identifier, so the authority must carry one.
    ok = addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(c.get(), iss, NID_basic_constraints, "CA:FALSE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         addExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         addExt(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return base::Error(opensslError("certificate extension"));
  // The issuer's key signs when one is given; otherwise the certificate's own key does.
  if (X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    return base::Error(opensslError("X509_sign"));
  }
  return c;
}

std::string certPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // A memory BIO's data is not NUL-terminated, so the length returned by BIO_get_mem_data bounds
  // the copy.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written without a cipher, so the key PEM is unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

base::Result<Certs> MakeCerts(std::string caCertPEM, std::string caKeyPEM) {
  Certs out;
  KeyPtr caKey(nullptr, EVP_PKEY_free);
  CertPtr caCert(nullptr, X509_free);
  // Only when both are empty is a new authority made. If just one is given, the other empty text
  // fails to parse; for example, a certificate without a key ends with "reading the authority's
  // key".
  if (caCertPEM.empty() && caKeyPEM.empty()) {
    caKey.reset(EVP_EC_gen("P-256"));
    if (!caKey) return base::Error(opensslError("EVP_EC_gen"));
    auto c = makeCert("larkmesh-logd development authority", caKey.get(), nullptr, nullptr, true);
    if (!c.ok()) return c.error();
    caCert = std::move(*c);
  } else {
    BIO* b = BIO_new_mem_buf(caCertPEM.data(), static_cast<int>(caCertPEM.size()));
    caCert.reset(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    if (!caCert) return base::Error(opensslError("reading the authority's certificate"));
    b = BIO_new_mem_buf(caKeyPEM.data(), static_cast<int>(caKeyPEM.size()));
    caKey.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    if (!caKey) return base::Error(opensslError("reading the authority's key"));
    // A key from a different authority would sign a leaf that the given certificate cannot verify.
    if (X509_check_private_key(caCert.get(), caKey.get()) != 1) {
      return base::Error("the authority's key does not match its certificate");
    }
  }
  // The server key is new on every call, even when the authority is given.
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::Error(opensslError("EVP_EC_gen"));
  auto leaf = makeCert("localhost", key.get(), caCert.get(), caKey.get(), false);
  if (!leaf.ok()) return leaf.error();
  out.caCertPEM = certPEM(caCert.get());
  // The authority's key is returned too, whether it was made here or given.
  out.caKeyPEM = keyPEM(caKey.get());
  out.certPEM = certPEM(leaf->get());
  out.keyPEM = keyPEM(key.get());
  return out;
}

}  // namespace lm::cmd::larkmesh_logd
