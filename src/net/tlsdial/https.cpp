// One HTTPS request on libcurl over a connection from the caller's dialer
// (CurlDial), verified with a Config.
#include <curl/curl.h>

#include "net/tlsdial/tlsdial.h"

namespace lm::net::tlsdial {

namespace {

// Shared by the body callback and DoHTTPS through CURLOPT_WRITEDATA.
struct Transfer {
  const HTTPSRequest* req = nullptr;
  bool tooBig = false;
  HTTPSResponse resp;
};

// Checks the limit before appending: with MaxBody 10, 8 bytes held and a 4-byte chunk, tooBig is
// set and nothing is kept.
size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->resp.Body.size() + size * n > t->req->MaxBody) {
    t->tooBig = true;
    return 0;  // ends the transfer
  }
  t->resp.Body.append(p, size * n);
  return size * n;
}

}  // namespace

base::Result<HTTPSResponse> DoHTTPS(const HTTPSRequest& req, const DialFunc& dial,
                                    const Config& cfg) {
  static std::once_flag global;
  // curl's global set-up runs once for the whole process.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string op = req.Method.empty() ? "Get" : req.Method;
  // Only the first letter stays as given: "POST" gives "Post"; an empty method gives "Get".
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(op[i]));

  base::Result<std::string> address = URLAddress(req.URL);
  if (!address.ok() || !req.URL.starts_with("https://"))
    return base::Errorf("%s %q: not an https URL", op, req.URL);
  Transfer t;
  t.req = &req;
  CurlDial conns(dial, cfg);
  conns.Begin(req.ctx, *address);

  CURL* e = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!e || !multi) {
    curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    return base::Error("curl: out of memory");
  }
  CurlHeaders headers;
  // A header with no value removes curl's own "Expect: 100-continue".
  headers.Append("Expect:");
  for (const auto& [k, v] : req.Header) headers.Append(k + ": " + v);
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals on the caller's thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  conns.Install(e);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, CurlStatusHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t.resp.Status);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (req.HTTP1Only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // A zero or negative timeout sets no limit of curl's own.
  if (req.Timeout > base::Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count()));
  }
  if (req.Method.empty() || req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Any method other than GET sends the body as POST data under the custom verb.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  base::Result<CurlOutcome> done = CurlPerform(req.ctx, multi, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  // A stand-in that never got its connection is curl's, and closed with the handle.

  if (!done.ok()) return base::Errorf("%s %q: %w", op, req.URL, done.error());
  if (t.tooBig)
    return base::Errorf("%s %q: response body larger than %d bytes", op, req.URL, req.MaxBody);
  // The dialer's error comes first, then the certificate check's, then a timeout, and only then
  // curl's own message.
  if (CURLcode res = done->Result; res != CURLE_OK) {
    if (base::Error err = conns.DialError()) return base::Errorf("%s %q: %w", op, req.URL, err);
    if (base::Error err = conns.VerifyError()) return base::Errorf("%s %q: %w", op, req.URL, err);
    if (res == CURLE_OPERATION_TIMEDOUT) {
      return base::Errorf("%s %q: %w (Client.Timeout exceeded while awaiting headers)", op, req.URL,
                          base::ErrDeadlineExceeded);
    }
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(res);
    return base::Errorf("%s %q: %s", op, req.URL, msg);
  }
  t.resp.StatusCode = static_cast<int>(done->StatusCode);
  return std::move(t.resp);
}

}  // namespace lm::net::tlsdial
