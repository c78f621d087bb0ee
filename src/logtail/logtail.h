// The log uploader: every log line becomes one JSON entry in a line store
// (the disk buffer, or an in-memory queue) and one upload thread ships the
// entries in batches to the log server, zstd-compressed when that pays,
// retrying with a growing back-off until the server takes them.
//
//   PrivateID, PublicID   the installation's secret log ID (part of the upload
//                         URL only) and its SHA-256, with 64-hex-digit texts
//   EncodeEntry           the stored form of one line (text or JSON entry)
//   Encoder               whole-buffer compression; NewZstdEncoder
//   HTTPClient            what the uploader posts batches with; NewHTTPClient
//                         builds one on libcurl over the caller's dialer
//   Backoff               the wait after consecutive failures
//   Logger, NewLogger     the uploader
//
// Threads: a Logger owns exactly one thread, its upload thread, started by
// NewLogger and joined by Shutdown (or the destructor). Write may be called
// from any thread, also during and after Shutdown (those lines stay in the
// buffer). The back-off waits and the shutdown deadline use no thread of their
// own (base::AfterFunc wakes a waiting upload).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base.h"
#include "logtail/buffer.h"
#include "net/tlsdial/tlsdial.h"

namespace lm::logtail {

// ---- log IDs ----

// The SHA-256 of a private ID; may be shown.
class PublicID {
 public:
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits, byte 0 first.
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  // Exactly 64 hexadecimal digits of either case. Errors:
  // "logtail.PublicID.UnmarshalText: invalid hex length: <n>", "invalid hex character".
  base::Error UnmarshalText(std::string_view text);
  bool IsZero() const;
  bool operator==(const PublicID&) const = default;
};

// The installation's secret log ID. It has no String form on purpose, so that
// it cannot be formatted into a log line by mistake; MarshalText is for the
// log configuration file and the upload URL only.
class PrivateID {
 public:
  std::array<uint8_t, 32> bytes{};

  std::string MarshalText() const;
  // Hexadecimal of either case decoding to 32 bytes. Errors:
  // "logtail.PrivateID.UnmarshalText: <decoding error>",
  // "logtail.PrivateID.UnmarshalText: invalid hex length: <decoded bytes>".
  // The texts never quote the input.
  base::Error UnmarshalText(std::string_view text);
  bool IsZero() const;
  PublicID Public() const;
  bool operator==(const PrivateID&) const = default;
};

// 32 bytes from the system's cryptographic random source, byte 0 AND 0xF8,
// byte 31 = (byte 31 AND 0x7F) OR 0x40.
base::Result<PrivateID> NewPrivateID();

// ---- entries ----

// The structured-record marker ('[', 'v', NUL, 'J', 'S', 'O', 'N', ']').
inline constexpr std::string_view kJSONMarker{"[v\0JSON]", 8};

// Finds a line's verbosity marker ("[v1] ", "[v2] ", or the structured-record
// marker followed by a digit) and removes it. Returns the level (0 to 9) and
// the line without its marker: `in` itself, or a view of `scratch` when bytes
// had to be removed from the middle.
std::pair<int, std::string_view> ParseAndRemoveLogLevel(std::string_view in, std::string& scratch);

struct EntryOptions {
  bool clientTime = true;    // add the client time stamp (now)
  base::Time now;            // the time stamp, in the zone it is to be shown in
  uint32_t procID = 0;       // 0: none
  uint64_t procSequence = 0; // 0: none
  int level = 0;             // 1 to 9 add "v"
  bool lowMemory = false;    // cut texts at 255 bytes instead of 16,384
  std::string_view metrics;  // text entries only; "" none
};

// Appends the stored form of one line (its level marker already removed) to
// out: a text entry, or for a line starting with "{" a JSON entry; LF ends it.
// Text entries escape backspace, tab, LF, form feed, CR, '"' and '\' as their
// two-character forms and the other bytes below 0x20 as \u00XX, so that every
// entry is valid JSON; other bytes are copied as they are.
void AppendEntry(std::string& out, std::string_view line, const EntryOptions& o);
std::string EncodeEntry(std::string_view line, const EntryOptions& o);
// The text form whatever the line starts with (for raw lines found in the buffer).
void AppendTextEntry(std::string& out, std::string_view line, const EntryOptions& o);

// Whether a stored line is an entry (starts with "{" and is valid JSON, as
// Go's scanner has it: bytes that are not UTF-8 are accepted).
bool IsEntry(std::string_view line);

// ---- the in-memory buffer ----

// The line store used when none is configured: a queue of at most 256
// entries (64 with low memory). A refused line is counted; the count comes out
// as "----------- <n> logs dropped ----------" just before the next line
// that was accepted. Write from one thread at a time (the Logger's write lock),
// TryReadLine from one reader.
class MemBuffer final : public Buffer {
 public:
  explicit MemBuffer(size_t capacity);
  base::Error TryReadLine(std::string& line) override;
  // Refuses with ErrBufferFull (and *n = 0) when the queue is full.
  base::Error Write(std::string_view entry, size_t* n) override;

 private:
  struct qentry {
    std::string msg;
    int dropCount = 0;
  };
  std::optional<std::string> next_;  // reader only
  base::Chan<qentry> pending_;
  std::mutex dropMu_;
  int dropCount_ = 0;  // guarded by dropMu_
};

inline const base::Error ErrBufferFull{"logtail: buffer full"};

// ---- compression ----

class Encoder {
 public:
  virtual ~Encoder() = default;
  // src compressed whole into one frame (also for empty input).
  virtual std::string EncodeAll(std::string_view src) = 0;
  virtual base::Error Close() = 0;
};

// A zstd compressor working in the calling thread with an 8 KiB window and the
// library's default level. A failure to create it ends the process.
std::unique_ptr<Encoder> NewZstdEncoder();

// ---- HTTP ----

struct HTTPRequest {
  base::Context ctx;  // its end aborts the request
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string_view Body;      // must live until the call returns
  base::Duration Timeout{};   // the whole exchange; zero: none
  size_t MaxBody = 1 << 20;   // response bytes kept; the rest is read and dropped
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Body;  // at most MaxBody bytes
};

// Posts requests. One thread at a time.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Post(const HTTPRequest& req) = 0;
};

// How NewHTTPClient connects.
struct HTTPOptions {
  // Makes each new connection (socket options, SOCKS proxies and fall-backs
  // are its business). An HTTP proxy that HTTPS_PROXY (for https; HTTP_PROXY
  // for http) names, unless NO_PROXY exempts the host (loopback never goes
  // through one), is dialled with it and asked for a CONNECT tunnel. Null:
  // curl connects by itself, with the system resolver and the proxies of the
  // environment.
  net::tlsdial::DialFunc Dial;
  // The TLS check for https with Dial (null: curl's own, with the system roots).
  std::optional<net::tlsdial::Config> TLS;
  // HTTP/1.1 only; else HTTP/2 where the server offers it. nullopt: the knob
  // LM_DEBUG_FORCE_H1_LOGS (boolean, default false).
  std::optional<bool> HTTP1Only;
  long MaxIdleConns = 2;    // connections kept open between requests
};

// A client on libcurl that keeps its connections between requests; sends no
// User-Agent and asks for no response compression. Error texts name only the
// URL's origin.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPOptions opts);

// ---- back-off ----

// The wait after consecutive failures: n failures wait min(n² × 10 ms, max)
// times a random factor in [0.5, 1.5); a success resets n. Waits of at least
// LogLongerThan are reported as "<name>: [v1] backoff: <ms> msec".
class Backoff {
 public:
  using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;
  // logf receives each message with one trailing LF.
  Backoff(std::string name, std::function<void(std::string_view)> logf, base::Duration max);

  // nil err: reset. Otherwise (unless ctx has ended) waits, or less when ctx ends.
  void BackOff(const base::Context& ctx, const base::Error& err);

  base::Duration LogLongerThan{};
  SleepFunc Sleep;                // default base::Sleep
  std::function<double()> Rand;   // [0, 1); default a process-wide generator

 private:
  std::string name_;
  std::function<void(std::string_view)> logf_;
  base::Duration max_;
  int n_ = 0;
};

// ---- the uploader ----

// A byte sink for console lines.
using Writer = std::function<void(std::string_view)>;
// A Writer that drops everything; the Logger does not even format for it.
Writer Discard();

// The log server's built-in origin ("https://" and the build's log host).
std::string DefaultBaseURL();

struct Config {
  std::string Collection;  // a path segment of the upload URL
  logtail::PrivateID PrivateID;
  std::string BaseURL;                   // "": DefaultBaseURL()
  std::shared_ptr<HTTPClient> HTTPC;     // null: NewHTTPClient({})
  bool SkipClientTime = false;
  bool LowMemory = false;                // 64 queued lines, 255-byte texts
  std::function<base::Time()> TimeNow;   // null: the wall clock in the local zone
  Writer Stderr;                         // null: the process's standard error
  int64_t StderrLevel = 0;               // highest level echoed
  std::shared_ptr<logtail::Buffer> Buffer;                     // null: a MemBuffer
  std::function<std::unique_ptr<Encoder>()> NewZstdEncoder;  // null: no compression
  std::function<std::string()> MetricsDelta;                 // null: no metrics
  base::RecvChan<base::Unit> DrainLogs;  // not nil: read the buffer only when signalled
  bool IncludeProcID = false;
  bool IncludeProcSequence = false;
};

class Logger {
 public:
  ~Logger();  // shuts down at once (uploads aborted) unless Shutdown ran
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores one line: its level marker removed, echoed to the console when its
  // level is at most StderrLevel, encoded and written to the buffer. *n gets
  // the length of the line without its marker; the error is the buffer's.
  base::Error Write(std::string_view line, size_t* n = nullptr);

  template <class... A>
  void Logf(std::string_view format, const A&... a) {
    Write(base::Sprintf(format, a...));
  }

  // Ends uploading: the wait for lines ends, the current batch is finished
  // or, when ctx ends first, abandoned. Writes "logger closing down". Returns
  // the compressor's close error. A second call returns nil at once.
  base::Error Shutdown(const base::Context& ctx);
  base::Error Close() { return Shutdown(base::Background()); }

  const logtail::PrivateID& PrivateID() const { return privateID_; }

 private:
  friend std::unique_ptr<Logger> NewLogger(Config cfg);
  explicit Logger(Config cfg);

  void uploading();
  // Collects a batch into batch_; false when it holds no entry.
  bool drainPending();
  // One attempt: whether the batch counts as delivered, and the error.
  std::pair<bool, base::Error> upload(std::string_view body, size_t origLen);
  void console(std::string_view s);

  Writer stderr_;
  bool stderrDiscard_ = false;
  int64_t stderrLevel_;
  std::shared_ptr<HTTPClient> httpc_;
  std::string url_;
  std::string privateText_;  // the private ID's text, kept out of error texts
  bool lowMem_;
  bool skipClientTime_;
  std::shared_ptr<logtail::Buffer> buffer_;
  base::Chan<base::Unit> sent_{1};
  base::RecvChan<base::Unit> drainLogs_;
  std::function<base::Time()> timeNow_;
  std::unique_ptr<Backoff> bo_;
  std::unique_ptr<Encoder> zstdEncoder_;
  base::Context uploadCtx_;
  base::CancelFunc uploadCancel_;
  bool explainedRaw_ = false;  // upload thread only
  std::function<std::string()> metricsDelta_;
  logtail::PrivateID privateID_;
  uint32_t procID_ = 0;
  bool includeProcSequence_;
  std::mutex writeLock_;
  uint64_t procSequence_ = 0;  // guarded by writeLock_
  std::string entry_;          // guarded by writeLock_
  std::string batch_;          // upload thread only
  std::string line_;           // upload thread only
  base::Chan<base::Unit> shutdownStart_{0};  // closed to fire
  base::Chan<base::Unit> shutdownDone_{0};
  std::atomic<bool> shutdownCalled_{false};
  std::thread thread_;
};

// Fills the defaults, builds the URL (BaseURL + "/c/" + Collection + "/" +
// the private ID's text), starts the upload thread and writes
// "logtail started".
std::unique_ptr<Logger> NewLogger(Config cfg);

}  // namespace lm::logtail
