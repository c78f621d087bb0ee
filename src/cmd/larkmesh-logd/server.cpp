// The development log server: uploads, listings and faults over cpp-httplib.
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zstd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json_read.h"
#include "base/utf8.h"
#include "cmd/larkmesh-logd/logd.h"
#include "logtail/logtail.h"

namespace lm::cmd::larkmesh_logd {

namespace {

// A decompressed body larger than this is refused (a batch is at most 256 KiB).
constexpr size_t kMaxDecompressed = 16 << 20;
// Handed to httplib as the request body limit, so larger uploads are refused before any handler
// runs; 16 << 20 is 16,777,216 bytes.
constexpr size_t kMaxBody = 16 << 20;

// Each byte becomes two lowercase digits, high nibble first, so the result is 2n characters long;
// for example, byte 0xA3 gives "a3".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(k[p[i] >> 4]);
    s.push_back(k[p[i] & 15]);
  }
  return s;
}

// The digest covers the body exactly as received, compressed or not; 32 digest bytes give 64 hex
// characters.
std::string sha256(std::string_view b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  return hex(d, sizeof d);
}

// The public ID for an ID given as either form; "" when it is neither.
std::string publicOf(std::string_view id) {
  logtail::PrivateID priv;
  // Only a 64-character ID that UnmarshalText accepts (a false return is treated as success)
  // yields the derived public ID's text; any other length returns "" without parsing.
  if (id.size() == 64 && !priv.UnmarshalText(id)) return priv.Public().MarshalText();
  return "";
}


// Streams the input through one decompression context, appending each output chunk. It stops on a
// zstd error, when output passes kMaxDecompressed, or on an incomplete frame; errors break out of
// the loop instead of returning, so the context is freed on every path.
base::Result<std::string> unzstd(std::string_view in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return base::Error("zstd: out of memory");
  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  // Starting ret at 1 makes even empty input enter the loop; with no input and no output it then
  // ends as a truncated frame.
  size_t ret = 1;
  base::Error err;
  // The loop continues after all input is consumed while ret is non-zero, because decoded data may
  // still be buffered inside the context.
  while (src.pos < src.size || ret != 0) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(d, &dst, &src);
    if (ZSTD_isError(ret)) {
      err = base::Errorf("zstd: %s", ZSTD_getErrorName(ret));
      break;
    }
    out.append(chunk.data(), dst.pos);
    // The check runs after the append, so output may pass the limit by up to one chunk before it
    // is refused.
    if (out.size() > kMaxDecompressed) {
      err = base::Errorf("zstd: more than %d bytes decompressed", kMaxDecompressed);
      break;
    }
    // No input left, no output produced and the frame still unfinished: another call could not
    // progress, so the loop stops here instead of spinning.
    if (src.pos == src.size && dst.pos == 0 && ret != 0) {
      err = base::Error("zstd: truncated frame");
      break;
    }
  }
  ZSTD_freeDCtx(d);
  if (err) return err;
  return out;
}

// A collection name names a directory: nothing that could leave it.
bool validCollection(std::string_view c) {
  // Only exact "." and ".." are refused, so "..x" passes. Every other character must be ASCII
  // alphanumeric, '.', '-' or '_', which keeps '/' out; for example, "a/b" fails. The unsigned
  // char cast keeps isalnum defined for bytes above 127.
  if (c.empty() || c == "." || c == ".." || c.size() > 200) return false;
  for (char ch : c) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
      return false;
  }
  return true;
}

}  // namespace

// Decodes the body per Content-Encoding (only "zstd" or none), parses it as JSON and requires a
// top-level array of objects. On success, entries holds each element's raw text in order; an empty
// array "[]" passes with zero entries.
Checked CheckUpload(std::string_view body, std::string_view encoding,
                    std::string_view origLength) {
  Checked c;
  std::string plain;
  if (encoding == "zstd") {
    base::Result<std::string> r = unzstd(body);
    if (!r.ok()) {
      c.err = r.error();
      return c;
    }
    plain = std::move(*r);
    // The length is compared as text, so "0100" fails against 100 decompressed bytes.
    if (!origLength.empty() && origLength != std::to_string(plain.size())) {
      c.err = base::Errorf("Orig-Content-Length %q does not match the %d bytes decompressed",
                           origLength, plain.size());
      return c;
    }
  } else if (!encoding.empty()) {
    c.err = base::Errorf("unsupported Content-Encoding %q", encoding);
    return c;
  } else {
    plain = std::string(body);
  }
  // Set before the JSON check, so an upload refused for bad JSON still reports its plain size.
  c.origLength = plain.size();
  // Each handler thread reuses its own parser; concurrent uploads never share one.
  static thread_local base::JsonParser parser;
  bool array = false, objects = true;
  std::vector<std::string> entries;
  // The text goes through utf8::ToValid before parsing. A non-array root leaves array false. The
  // first non-object element ends the walk, and the entries gathered so far are discarded.
  base::Error err = parser.Decode(base::utf8::ToValid(plain), [&](base::JsonDecoder& d, base::JsonValue root) {
    if (!root.IsArray()) return;
    array = true;
    for (base::JsonValue e : d.Elements(root)) {
      if (!e.IsObject()) {
        objects = false;
        return;
      }
      entries.push_back(d.GetRaw(e));
    }
  });
  if (err) {
    c.err = base::Errorf("body is not a JSON array of objects: %v", err);
  } else if (!array || !objects) {
    c.err = base::Error("body is not a JSON array of objects");
  } else {
    c.entries = std::move(entries);
  }
  return c;
}

// Builds a plain or TLS server, registers the routes, binds, and starts the listener thread. The
// TLS certificate comes from the given cert and key files, or else from MakeCerts, fed the
// optional CA files or empty strings.
base::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  s->opts_ = std::move(opts);
  auto readFile = [](const std::string& path) -> base::Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Errorf("open %s: cannot read", path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (s->opts_.plain) {
    s->srv_ = std::make_unique<httplib::Server>();
  } else {
    std::string certPEM, keyPEM;
    // Giving either path means both are read, so a missing partner fails in readFile.
    if (!s->opts_.cert.empty() || !s->opts_.key.empty()) {
      auto c = readFile(s->opts_.cert);
      if (!c.ok()) return c.error();
      auto k = readFile(s->opts_.key);
      if (!k.ok()) return k.error();
      certPEM = *c;
      keyPEM = *k;
    } else {
      std::string caCert, caKey;
      if (!s->opts_.caCert.empty() || !s->opts_.caKey.empty()) {
        auto c = readFile(s->opts_.caCert);
        if (!c.ok()) return c.error();
        auto k = readFile(s->opts_.caKey);
        if (!k.ok()) return k.error();
        caCert = *c;
        caKey = *k;
      }
      base::Result<Certs> certs = MakeCerts(caCert, caKey);
      if (!certs.ok()) return certs.error();
      certPEM = certs->certPEM;
      keyPEM = certs->keyPEM;
      s->caPEM_ = certs->caCertPEM;
      if (!s->opts_.caOut.empty()) {
        std::ofstream out(s->opts_.caOut, std::ios::binary | std::ios::trunc);
        out << s->caPEM_;
        if (!out.flush()) return base::Errorf("write %s: failed", s->opts_.caOut);
      }
    }
    // Both PEM texts are parsed from memory; the free calls below accept null, so a partial parse
    // is cleaned up.
    BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!cert || !key) {
      X509_free(cert);
      EVP_PKEY_free(key);
      return base::Error("the server certificate or key does not parse");
    }
    auto srv = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!srv->is_valid()) return base::Error("the TLS server could not be set up");
    s->srv_ = std::move(srv);
  }
  httplib::Server& srv = *s->srv_;
  srv.set_payload_max_length(kMaxBody);
  // Idle keep-alive connections are closed after 2 seconds.
  srv.set_keep_alive_timeout(2);
  // The handlers hold a raw pointer; the destructor's Stop joins the listener before the Server is
  // freed.
  Server* self = s.get();
  // Each capture is a single path segment without '/': the first is the collection, the second the
  // ID.
  srv.Post(R"(/c/([^/]+)/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
    self->handleUpload(req, res);
  });
  srv.Get(R"(/c/([^/]+)/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
    std::string out;
    // An unknown collection or ID gives an empty body with status 200.
    for (const std::string& e : self->Entries(req.matches[1].str(), req.matches[2].str())) {
      out += e;
      out += '\n';
    }
    res.set_content(out, "application/x-ndjson");
  });
  srv.Get("/requests", [self](const httplib::Request&, httplib::Response& res) {
    base::Result<std::string> j = base::Marshal(self->Uploads());
    // If marshalling fails, the listing falls back to "[]".
    res.set_content(j.ok() ? *j + "\n" : "[]\n", "application/json");
  });
  srv.Post("/faults", [self](const httplib::Request& req, httplib::Response& res) {
    self->handleFaults(req, res);
  });
  // For port 0, bind_to_any_port reports the chosen port or a negative value; for a fixed port, a
  // failed bind maps to -1. Both failures reach the error below.
  s->port_ = s->opts_.port == 0 ? srv.bind_to_any_port(s->opts_.host)
                                : (srv.bind_to_port(s->opts_.host, s->opts_.port) ? s->opts_.port : -1);
  if (s->port_ <= 0) {
    return base::Errorf("listen %s:%d: cannot bind", s->opts_.host, s->opts_.port);
  }
  s->thread_ = std::thread([self] {
    base::SetThreadName("logd-listen");
    self->srv_->listen_after_bind();
  });
  // A stop before the listener runs would go unnoticed by it: wait until it
  // does (it takes connections already; this is the listener thread's first
  // step, and it ends only with Stop).
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

Server::~Server() {
  Stop();
}

// Sets stopping_ under the lock and wakes sleep(), so slowed uploads return at once; only then are
// httplib stopped and the listener joined.
void Server::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::BaseURL() const {
  // Always names localhost, whatever host was bound.
  return base::Sprintf("%s://localhost:%d", opts_.plain ? "http" : "https", port_);
}

void Server::note(std::string_view s) const {
  if (opts_.logf) {
    opts_.logf(s);
    return;
  }
  std::string line(s);
  // Ensures exactly one trailing newline before writing to stderr; the write result is ignored.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

void Server::sleep(base::Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  // Returns after d, or earlier once Stop has set stopping_.
  stopCv_.wait_for(l, d, [&] { return stopping_; });
}

void Server::FailNext(int status, int n) {
  std::lock_guard<std::mutex> l(mu_);
  failStatus_ = status;
  failCount_ = n;
}

void Server::SlowNext(base::Duration d, int n) {
  std::lock_guard<std::mutex> l(mu_);
  slow_ = d;
  slowCount_ = n;
}

void Server::DropNext(int n) {
  std::lock_guard<std::mutex> l(mu_);
  dropCount_ = n;
}

void Server::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  // failStatus_ and slow_ keep their values but go unused while the counts are 0.
  failCount_ = slowCount_ = dropCount_ = 0;
}

std::vector<std::string> Server::Entries(std::string_view collection, std::string_view id) const {
  std::string pub = publicOf(id);
  // An ID that is not a valid private ID is used as is, so lookups also work by public ID.
  if (pub.empty()) pub = std::string(id);
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(std::string(collection) + "/" + pub);
  return it == entries_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<Upload> Server::Uploads() const {
  std::lock_guard<std::mutex> l(mu_);
  return uploads_;
}

void Server::handleFaults(const httplib::Request& req, httplib::Response& res) {
  auto count = [&] {
    // Defaults to 1; atoi turns text that is not a number into 0, which sets a fault that never
    // fires.
    return req.has_param("count") ? std::atoi(req.get_param_value("count").c_str()) : 1;
  };
  // Only the first matching parameter, in this order, takes effect; "status=503&drop=2" sets only
  // the status fault.
  if (req.has_param("clear")) {
    ClearFaults();
  } else if (req.has_param("status")) {
    FailNext(std::atoi(req.get_param_value("status").c_str()), count());
  } else if (req.has_param("slow")) {
    std::string v = req.get_param_value("slow");
    double secs = std::atof(v.c_str());
    // atof reads the leading number: "250ms" gives 0.25 s, while "2" and "2s" both give 2 s.
    if (v.ends_with("ms")) secs /= 1000;
    SlowNext(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs)),
             count());
  } else if (req.has_param("drop")) {
    // The drop count is the parameter's own value; count is ignored here.
    DropNext(std::atoi(req.get_param_value("drop").c_str()));
  } else {
    res.status = 400;
    res.set_content("faults: give status=N&count=N, slow=D&count=N, drop=N or clear=1\n",
                    "text/plain");
    return;
  }
  note(base::Sprintf("logd: faults set: %s", req.target));
  res.set_content("ok\n", "text/plain");
}

void Server::handleUpload(const httplib::Request& req, httplib::Response& res) {
  std::string collection = req.matches[1].str();
  std::string id = req.matches[2].str();
  Upload u;
  u.Collection = collection;
  u.Bytes = req.body.size();
  u.SHA256 = sha256(req.body);
  std::string encoding = req.get_header_value("Content-Encoding");
  u.Compressed = encoding == "zstd";

  int fail = 0;
  bool drop = false;
  base::Duration slow{};
  {
    // One fault decision per request under the lock: drop takes precedence over fail and consumes
    // only its own counter. Slow is counted separately, so a slowed request may also be dropped or
    // failed.
    std::lock_guard<std::mutex> l(mu_);
    if (dropCount_ > 0) {
      dropCount_--;
      drop = true;
    } else if (failCount_ > 0) {
      failCount_--;
      fail = failStatus_;
    }
    if (slowCount_ > 0) {
      slowCount_--;
      slow = slow_;
    }
  }
  // The sleep happens outside the lock, so other uploads and fault settings proceed meanwhile.
  if (slow > base::Duration::zero()) sleep(slow);

  u.PublicID = publicOf(id);
  if (drop) {
    // Headers that promise a body that never comes: the client sees the
    // connection end early.
    res.status = 200;
    // The provider announces 64 bytes and then returns false, so httplib abandons the response.
    res.set_content_provider(
        64, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
    // Status -1 marks a dropped upload in the /requests listing.
    u.Status = -1;
    {
      std::lock_guard<std::mutex> l(mu_);
      uploads_.push_back(u);
    }
    note(base::Sprintf("logd: POST /c/%s/%s: %d bytes: connection dropped (fault)", collection,
                       u.PublicID.substr(0, 16), u.Bytes));
    return;
  }
  // c stays empty unless CheckUpload runs, so rejected uploads show no entries.
  Checked c;
  // Checks run in order: injected fault, collection name, ID, then body. Earlier refusals never
  // decode the body, so OrigLength and Entries stay at their defaults.
  if (fail) {
    u.Status = fail;
    res.status = fail;
    res.set_content(base::Sprintf("injected fault: status %d\n", fail), "text/plain");
  } else if (!validCollection(collection)) {
    u.Status = 400;
    res.status = 400;
    res.set_content("the collection name may hold only letters, digits, '.', '-' and '_'\n",
                    "text/plain");
  } else if (u.PublicID.empty()) {
    u.Status = 400;
    res.status = 400;
    res.set_content("the private ID must be 64 hexadecimal digits\n", "text/plain");
  } else {
    c = CheckUpload(req.body, encoding, req.get_header_value("Orig-Content-Length"));
    u.OrigLength = c.origLength;
    if (c.err) {
      u.Status = 400;
      res.status = 400;
      res.set_content(c.err.Text() + "\n", "text/plain");
    } else {
      u.Status = 200;
      u.Entries = c.entries.size();
      res.status = 200;
    }
  }
  // The summary shows the first 16 characters of the public ID; non-200 results add the first line
  // of the response body.
  std::string summary = base::Sprintf("logd: POST /c/%s/%s: %d bytes%s, %d entries: %d%s", collection,
                     u.PublicID.empty() ? std::string("(bad id)") : u.PublicID.substr(0, 16),
                     u.Bytes, u.Compressed ? base::Sprintf(" zstd (%d plain)", u.OrigLength) : "",
                     u.Entries, u.Status,
                     u.Status == 200 ? "" : " " + std::string(res.body.substr(0, res.body.find('\n'))));
  std::string shown;
  for (const std::string& e : c.entries) shown += "logd:   " + e + "\n";
  {
    std::lock_guard<std::mutex> l(mu_);
    uploads_.push_back(u);
    if (u.Status == 200) {
      // Keyed by the public ID, so an upload under the private ID and a lookup by either form
      // meet.
      auto& stored = entries_[collection + "/" + u.PublicID];
      std::ofstream file;
      // With dataDir set, entries are appended to <dataDir>/<collection>/<publicID>.jsonl.
      // Directory errors land in ec, and a failed open leaves file false, so entries are then kept
      // only in memory.
      if (!opts_.dataDir.empty()) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::path(opts_.dataDir) / collection;
        std::filesystem::create_directories(dir, ec);
        file.open(dir / (u.PublicID + ".jsonl"), std::ios::app | std::ios::binary);
      }
      for (std::string& e : c.entries) {
        if (file) file << e << '\n';
        // Entries are moved into the store after being written, while mu_ is still held.
        stored.push_back(std::move(e));
      }
    }
  }
  // Notes go out after the upload is stored and without the lock: whoever
  // reads them may look at the store at once.
  if (!shown.empty()) shown.pop_back();
  note(summary);
  if (!shown.empty()) note(shown);
}

}  // namespace lm::cmd::larkmesh_logd
