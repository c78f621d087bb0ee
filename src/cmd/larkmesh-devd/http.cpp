/*
 * Serves one HTTP/1.x request per connection on top of a buffered connection reader. BufReader
 * keeps one growing buffer and a read position. Peek and PeekLine fill the buffer without
 * consuming it, so a caller can look at the first bytes and then either parse a request or take
 * the rest with TakeBuffered. ReadHttpRequest reads the request line, then the headers, under one
 * shared byte budget, and then a body of Content-Length bytes. FormatHttpResponse and JSONError
 * build the reply, and ParseBasicAuth splits a Basic credential.
 */
#include "cmd/larkmesh-devd/http.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/io.h"

namespace lm::cmd::larkmesh_devd {

namespace {

// ASCII-only case folding: bytes outside A to Z must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leading space and tab are trimmed, and trailing CR and LF as well, so a header value whose line
// ending is still attached comes out bare.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Removes one "\n", then one "\r", so "x\r\n", "x\n" and "x" all give "x".
std::string_view ChompLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// ---- BufReader ----

base::Error BufReader::Fill() {
  // The buffer is reset only once every byte in it has been consumed; otherwise it keeps growing,
  // so views handed out by Peek and PeekLine stay in step with pos_.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  uint8_t tmp[16 * 1024];
  // One read of up to 16 KiB per call, appended; a view into buf_ taken before this point may be
  // invalidated by the append.
  auto n = conn_->Read(tmp);
  if (!n.ok()) return n.error();
  buf_.append(reinterpret_cast<const char*>(tmp), *n);
  return {};
}

base::Result<size_t> BufReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  // Buffered bytes are drained first and never mixed with a fresh connection read in one call, so
  // the result may be shorter than buf even when more data is coming.
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return conn_->Read(buf);
}

base::Error BufReader::ReadFull(std::span<uint8_t> buf) {
  return base::ReadFull(*this, buf);
}

base::Result<std::string_view> BufReader::Peek(size_t n) {
  // Fills until n bytes are available past pos_. End of stream stops the loop and the shorter view
  // is returned; any other error is returned.
  while (buf_.size() - pos_ < n) {
    if (auto err = Fill()) {
      if (base::Is(err, base::ErrEOF)) break;
      return err;
    }
  }
  size_t have = std::min(n, buf_.size() - pos_);
  return std::string_view(buf_).substr(pos_, have);
}

// Copies the line before advancing pos_, because the peeked view points into buf_ and later fills
// may move it.
base::Result<std::string> BufReader::ReadLine(size_t max) {
  auto line = PeekLine(max);
  if (!line.ok()) return line.error();
  std::string out(*line);
  pos_ += out.size();
  return out;
}

base::Result<std::string_view> BufReader::PeekLine(size_t max) {
  // The scan resumes where the last one ended, so each byte is searched for '\n' only once across
  // fills.
  size_t scanned = 0;
  for (;;) {
    std::string_view avail = std::string_view(buf_).substr(pos_);
    size_t nl = avail.find('\n', scanned);
    // The newline must fall within the first max bytes, so a full line, "\n" included, is at most
    // max bytes. With max 10, "abcdefghi\n" is accepted, while ten bytes with no newline fail just
    // below.
    if (nl != std::string_view::npos && nl < max) return avail.substr(0, nl + 1);
    if (avail.size() >= max) return ErrLineTooLong;
    scanned = avail.size();
    if (auto err = Fill()) {
      // End of stream with nothing buffered is passed on as plain EOF, which marks a clean close
      // between requests; with a partial line buffered it becomes ErrUnexpectedEOF.
      if (base::Is(err, base::ErrEOF) && buf_.size() > pos_) return base::ErrUnexpectedEOF;
      return err;
    }
  }
}

// Leaves the reader empty, so a later Read goes straight to the connection.
std::string BufReader::TakeBuffered() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

// ---- requests ----

std::string HttpRequest::Header(std::string_view name) const {
  // Linear scan in arrival order; a repeated header yields its first value.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string HttpRequest::Path() const {
  // With no "?", find returns npos and the whole target is kept.
  return target.substr(0, target.find('?'));
}

bool StartsLikeHTTP(std::string_view first4) {
  if (first4.size() < 4) return false;
  for (size_t i = 0; i < 3; i++) {
    if (first4[i] < 'A' || first4[i] > 'Z') return false;
  }
  return (first4[3] >= 'A' && first4[3] <= 'Z') || first4[3] == ' ';
}

bool IsRequestLine(std::string_view line) {
  line = ChompLine(line);
  size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  for (char c : line.substr(0, sp1)) {
    if (!IsTokenChar(c)) return false;
  }
  size_t sp2 = line.rfind(' ');
  if (sp2 == sp1) return false;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() || target.find(' ') != std::string_view::npos) return false;
  std::string_view proto = line.substr(sp2 + 1);
  return proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && proto[5] >= '0' && proto[5] <= '9' &&
         proto[6] == '.' && proto[7] >= '0' && proto[7] <= '9';
}

base::Result<HttpRequest> ReadHttpRequest(BufReader& r) {
  // One budget covers the request line and every header line together, so the whole head is
  // bounded by kMaxHeaderBytes.
  size_t budget = kMaxHeaderBytes;
  auto first = r.ReadLine(budget);
  if (!first.ok()) {
    if (first.error() == ErrLineTooLong) return base::Error("request line too long");
    return first.error();
  }
  budget -= first->size();
  std::string_view line = ChompLine(*first);
  if (!IsRequestLine(line)) return base::Errorf("malformed request line %q", line);
  HttpRequest req;
  // The split repeats IsRequestLine's first and last space search, so the parts match what it
  // checked.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);

  for (;;) {
    auto h = r.ReadLine(budget);
    if (!h.ok()) {
      if (h.error() == ErrLineTooLong) return base::Error("request headers too large");
      // A close before the blank line that ends the headers counts as a truncated request.
      if (h.error() == base::ErrEOF) return base::ErrUnexpectedEOF;
      return h.error();
    }
    budget -= h->size();
    std::string_view hl = ChompLine(*h);
    if (hl.empty()) break;
    size_t colon = hl.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return base::Errorf("malformed header line %q", hl);
    }
    std::string_view name = hl.substr(0, colon);
    // Only token characters are allowed in the name, so "Host : x" is refused because of its
    // space.
    for (char c : name) {
      if (!IsTokenChar(c)) return base::Errorf("malformed header line %q", hl);
    }
    req.headers.emplace_back(std::string(name), std::string(TrimSpace(hl.substr(colon + 1))));
  }

  // Any Transfer-Encoding value is refused rather than read as a body.
  if (!req.Header("Transfer-Encoding").empty()) {
    return base::Error("chunked request bodies are not supported");
  }
  std::string cl = req.Header("Content-Length");
  if (!cl.empty()) {
    size_t n = 0;
    // The whole text must be digits, so "12abc", "-1" and "+5" are all refused.
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || p != cl.data() + cl.size()) {
      return base::Errorf("bad Content-Length %q", cl);
    }
    if (n > kMaxBodyBytes) return base::Errorf("request body too large: %d bytes", n);
    req.body.resize(n);
    // The body is read in full, so a peer that closes early gets the error from ReadFull.
    if (auto err = r.ReadFull(std::span(reinterpret_cast<uint8_t*>(req.body.data()), n))) {
      return err;
    }
  }
  return req;
}

// ---- responses ----

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Unlisted codes still produce a well-formed status line.
      return "Status";
  }
}

std::string FormatHttpResponse(const HttpResponse& resp, std::string_view proto) {
  // For code 404 with the default proto, this gives "HTTP/1.1 404 Not Found\r\n".
  std::string out = base::Sprintf("%s %d %s\r\n", proto, resp.code, StatusText(resp.code));
  out += "Content-Type: " + resp.content_type + "\r\n";
  // The length comes from the body itself, so the header is correct even after extra headers are
  // added.
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += resp.body;
  return out;
}

HttpResponse JSONError(int code, std::string_view text) {
  base::JsonWriter w;
  w.BeginObject();
  w.PlainKey("Error");
  w.String(text);
  w.EndObject();
  HttpResponse r;
  r.code = code;
  r.content_type = "application/json";
  // The trailing newline belongs to the body and is counted in Content-Length.
  r.body = w.Take() + "\n";
  return r;
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header) {
  header = TrimSpace(header);
  // The scheme word and its space are compared without regard to case; anything other than Basic
  // is refused.
  if (header.size() < 6 || !EqualFold(header.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = base::Base64Decode(TrimSpace(header.substr(6)));
  if (!decoded.ok()) return std::nullopt;
  // The split is at the first colon, so a password may itself contain colons: "u:p:q" gives user
  // "u" and password "p:q".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace lm::cmd::larkmesh_devd
