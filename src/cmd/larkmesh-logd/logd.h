// larkmesh-logd, the development log server: what the log collection service
// does with the uploader's requests, on one machine.
//
//   POST /c/<collection>/<private id>   an upload: the body (zstd with
//       "Content-Encoding: zstd", its length checked against
//       "Orig-Content-Length") must be a JSON array of objects; its entries are
//       stored in order under the collection and the ID. 200 with an empty
//       body; 400 with the reason for a request it refuses.
//   GET /c/<collection>/<public or private id>   the stored entries, one JSON
//       object a line
//   GET /requests   every upload so far as a JSON array of {"Collection",
//       "PublicID", "Status", "Bytes", "Compressed", "OrigLength", "Entries",
//       "SHA256"} (SHA256: of the body as sent), for scripts and tests
//   POST /faults?status=500&count=N   answer the next N uploads with that status
//       (also 400) without storing them; ?slow=2s&count=N wait before answering;
//       ?drop=N close the connection of the next N uploads before answering;
//       ?clear=1 ends all faults (with a body, even an empty one: a POST
//       without Content-Length waits for its body until the client closes)
//
// HTTPS on loopback with a certificate for "localhost", 127.0.0.1 and ::1,
// signed by an authority it makes (its certificate written where asked) or
// given; plain HTTP as an option. It prints what it receives on standard error.
//
// Threads: the HTTP server's listener and its worker pool (cpp-httplib), all
// joined by Stop.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace lm::cmd::larkmesh_logd {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free one
  bool plain = false;  // HTTP instead of HTTPS
  // The authority that signs the server certificate (PEM files); both empty:
  // make one.
  std::string caCert, caKey;
  // A server certificate and key to use as they are (PEM files).
  std::string cert, key;
  // Where to write the authority's certificate (PEM), when given.
  std::string caOut;
  // When given, entries are also appended to <dir>/<collection>/<public id>.jsonl.
  std::string dataDir;
  // Where the server's notes go; null: standard error.
  std::function<void(std::string_view)> logf;
};

struct Upload {
  std::string Collection;
  std::string PublicID;
  int Status = 0;
  size_t Bytes = 0;  // as sent
  bool Compressed = false;
  size_t OrigLength = 0;  // after decompression
  size_t Entries = 0;
  std::string SHA256;  // of the body as sent, hexadecimal
  static constexpr auto JsonFields() {
    using base::JsonMember;
    return std::tuple{JsonMember("Collection", &Upload::Collection),
                      JsonMember("PublicID", &Upload::PublicID),
                      JsonMember("Status", &Upload::Status),
                      JsonMember("Bytes", &Upload::Bytes),
                      JsonMember("Compressed", &Upload::Compressed),
                      JsonMember("OrigLength", &Upload::OrigLength),
                      JsonMember("Entries", &Upload::Entries),
                      JsonMember("SHA256", &Upload::SHA256)};
  }
};

// What an upload's body holds, or why it is refused (the 400 answer's text).
struct Checked {
  base::Error err;
  std::vector<std::string> entries;  // each object, compact
  size_t origLength = 0;
};
// Decompresses (when encoding is "zstd"), checks the declared length and
// that the body is a JSON array of objects. Bytes that are not UTF-8 are read
// as U+FFFD, as the collector's own decoder does.
Checked CheckUpload(std::string_view body, std::string_view encoding, std::string_view origLength);

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening, closes the connections and joins every thread.
  void Stop();

  int Port() const { return port_; }
  // "https://localhost:<port>" (or http).
  std::string BaseURL() const;
  // The authority's certificate (PEM); empty for plain HTTP or a given certificate.
  const std::string& CAPEM() const { return caPEM_; }

  // Faults for the next n uploads.
  void FailNext(int status, int n);
  void SlowNext(base::Duration d, int n);
  void DropNext(int n);
  void ClearFaults();

  // The entries stored for a collection and ID (private or public), in order.
  std::vector<std::string> Entries(std::string_view collection, std::string_view id) const;
  std::vector<Upload> Uploads() const;

 private:
  Server() = default;
  void handleUpload(const httplib::Request& req, httplib::Response& res);
  void handleFaults(const httplib::Request& req, httplib::Response& res);
  void note(std::string_view s) const;
  // Waits d or until Stop.
  void sleep(base::Duration d);

  Options opts_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::string caPEM_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  int failStatus_ = 0, failCount_ = 0;
  base::Duration slow_{};
  int slowCount_ = 0, dropCount_ = 0;
  std::map<std::string, std::vector<std::string>> entries_;  // "<collection>/<public id>"
  std::vector<Upload> uploads_;
};

// A made authority and a server certificate it signed, as PEM.
struct Certs {
  std::string caCertPEM, caKeyPEM;
  std::string certPEM, keyPEM;
};
// Makes an authority (when caCertPEM/caKeyPEM are empty) and a server
// certificate for localhost, 127.0.0.1 and ::1 signed by it.
base::Result<Certs> MakeCerts(std::string caCertPEM = "", std::string caKeyPEM = "");

// The program: flags (--help lists them), prints "listening: <url>" and
// "ready" on standard output, serves until SIGINT or SIGTERM.
int Main(const std::vector<std::string>& args);

}  // namespace lm::cmd::larkmesh_logd
