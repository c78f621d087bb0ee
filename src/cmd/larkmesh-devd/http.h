// The small HTTP/1.x server side devd needs on its accepted connections: a
// buffered reader, request parsing, responses and basic authentication.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "safesocket/safesocket.h"

namespace lm::cmd::larkmesh_devd {

// Reads a connection through a buffer, so that the first bytes can be looked
// at before deciding who reads the rest.
class BufReader {
 public:
  explicit BufReader(safesocket::ConnPtr conn) : conn_(std::move(conn)) {}

  // Up to buf.size() bytes: buffered ones first, else one read of the
  // connection. End of stream is base::ErrEOF.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Exactly buf.size() bytes: ErrEOF when the stream ends before the first,
  // ErrUnexpectedEOF when it ends part-way.
  base::Error ReadFull(std::span<uint8_t> buf);
  // The next n bytes without consuming them; fewer only at end of stream.
  base::Result<std::string_view> Peek(size_t n);
  // The next line including its "\n", without consuming it; errors as ReadLine.
  base::Result<std::string_view> PeekLine(size_t max);
  // One line including its "\n"; fails with ErrLineTooLong after max bytes
  // without a newline, and with ErrUnexpectedEOF when the stream ends inside it.
  base::Result<std::string> ReadLine(size_t max);
  // Takes the bytes buffered but not yet read.
  std::string TakeBuffered();

  const safesocket::ConnPtr& conn() const { return conn_; }

 private:
  base::Error Fill();  // one more read into the buffer

  safesocket::ConnPtr conn_;
  std::string buf_;
  size_t pos_ = 0;
};

inline const base::Error ErrLineTooLong{"line too long"};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/localapi/v0/status?x=1", or "host:port" for CONNECT
  std::string proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // The target up to any "?".
  std::string Path() const;
};

// Limits on what a client may send.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Whether the first bytes of a connection start an HTTP request ("GET ",
// "POST", "CONNECT ...") rather than a message frame, whose 4-byte length
// can never look like that while it is within the frame size limit.
bool StartsLikeHTTP(std::string_view first4);
// Whether line ("\r\n" or "\n" removed or not) is "METHOD SP TARGET SP HTTP/d.d".
bool IsRequestLine(std::string_view line);

// Reads one request: the request line, the headers and a body of
// Content-Length bytes. Errors: the connection's own, or a text for a
// malformed or oversized request (to be answered with 400).
base::Result<HttpRequest> ReadHttpRequest(BufReader& r);

struct HttpResponse {
  int code = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// "OK", "Forbidden", ...
std::string_view StatusText(int code);
// The whole response as sent: status line, headers (Content-Type,
// Content-Length, Connection: close, extras), blank line, body.
std::string FormatHttpResponse(const HttpResponse& resp, std::string_view proto = "HTTP/1.1");
// A JSON error body {"Error":"<text>"} with the given status.
HttpResponse JSONError(int code, std::string_view text);

// The user name and password of an "Authorization: Basic ..." value.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header);


}  // namespace lm::cmd::larkmesh_devd
