// The uploader: write path, batch collection, compression, upload and
// shutdown.
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "buildcfg.h"
#include "logtail/logtail.h"

namespace lm::logtail {

namespace {

// The batch stops taking lines once it reaches this size, so it can pass the limit by its last
// line.
constexpr size_t kMaxBatch = 256 << 10;
constexpr auto kUploadLimit = std::chrono::seconds(45);

struct DiscardWriter {
  void operator()(std::string_view) const {}
};

// Short writes and EINTR are retried; any other write error drops the rest silently.
void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

base::Time localNow() {
  base::Time now = base::Time::Now();
  time_t secs = static_cast<time_t>(now.UnixSeconds());
  struct tm tm;
  // When localtime_r fails, the time is used unchanged, without a local offset.
  if (!localtime_r(&secs, &tm)) return now;
  return now.In(static_cast<int32_t>(tm.tm_gmtoff));
}

// Every occurrence of secret in s replaced by a mark.
std::string redact(std::string s, std::string_view secret) {
  // An empty secret is returned as it is, since searching for "" would match at every position.
  if (secret.empty()) return s;
  for (size_t at = 0; (at = s.find(secret, at)) != std::string::npos;) {
    s.replace(at, secret.size(), "<private-id>");
  }
  return s;
}

}  // namespace

Writer Discard() {
  return DiscardWriter{};
}

std::string DefaultBaseURL() {
  return "https://" + std::string(buildcfg::kLogHost);
}

Logger::Logger(Config cfg)
    : stderr_(std::move(cfg.Stderr)),
      stderrLevel_(cfg.StderrLevel),
      httpc_(std::move(cfg.HTTPC)),
      lowMem_(cfg.LowMemory),
      skipClientTime_(cfg.SkipClientTime),
      buffer_(std::move(cfg.Buffer)),
      drainLogs_(cfg.DrainLogs),
      timeNow_(std::move(cfg.TimeNow)),
      metricsDelta_(std::move(cfg.MetricsDelta)),
      privateID_(cfg.PrivateID),
      includeProcSequence_(cfg.IncludeProcSequence) {
  if (cfg.BaseURL.empty()) cfg.BaseURL = DefaultBaseURL();
  if (!httpc_) httpc_ = NewHTTPClient({});
  if (!timeNow_) timeNow_ = localNow;
  if (!stderr_) stderr_ = writeStderr;
  // Recognizing the Discard writer lets console and Write skip formatting text that would be
  // thrown away.
  stderrDiscard_ = stderr_.target<DiscardWriter>() != nullptr;
  if (!buffer_) buffer_ = std::make_shared<MemBuffer>(lowMem_ ? 64 : 256);
  if (cfg.IncludeProcID) {
    uint8_t b[4] = {};
    RAND_bytes(b, sizeof b);
    std::memcpy(&procID_, b, sizeof procID_);
    // A drawn value of 0 is replaced so that the process ID is never 0.
    if (procID_ == 0) procID_ = 7;
  }
  privateText_ = privateID_.MarshalText();
  // The private ID's hex text is part of the upload URL, which is why upload errors pass through
  // redact.
  url_ = cfg.BaseURL + "/c/" + cfg.Collection + "/" + privateText_;
  bo_ = std::make_unique<Backoff>(
      "logtail", [this](std::string_view msg) { console(msg); }, std::chrono::seconds(30));
  if (cfg.NewZstdEncoder) zstdEncoder_ = cfg.NewZstdEncoder();
  // Uploads get their own context, separate from Shutdown's, so that Shutdown can cancel them
  // through uploadCancel_.
  std::tie(uploadCtx_, uploadCancel_) = base::WithCancel(base::Background());
}

std::unique_ptr<Logger> NewLogger(Config cfg) {
  std::unique_ptr<Logger> l(new Logger(std::move(cfg)));
  // The thread starts only after the Logger is fully built; the first line is written once the
  // thread exists.
  l->thread_ = std::thread([p = l.get()] {
    base::SetThreadName("logtail-upload");
    p->uploading();
  });
  l->Write("logtail started");
  return l;
}

Logger::~Logger() {
  // With an already cancelled ctx, Shutdown's watcher cancels uploads at once. Lines not yet
  // uploaded stay in the buffer instead of being waited for.
  if (!shutdownCalled_.load()) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    Shutdown(ctx);
  }
  if (thread_.joinable()) thread_.join();
}

void Logger::console(std::string_view s) {
  if (!stderrDiscard_) stderr_(s);
}

base::Error Logger::Write(std::string_view line, size_t* n) {
  if (n) *n = 0;
  if (line.empty()) return {};
  std::string scratch;
  auto [level, text] = ParseAndRemoveLogLevel(line, scratch);
  // Lines at or below stderrLevel_ are echoed to stderr with an LF added when missing. *n counts
  // the text after its level prefix, not the encoded entry.
  if (!stderrDiscard_ && level <= stderrLevel_) {
    if (!text.empty() && text.back() == '\n') {
      stderr_(text);
    } else {
      stderr_(std::string(text) + "\n");
    }
  }
  base::Error err;
  {
    // The lock keeps sequence numbers, the shared entry_ scratch and buffer order consistent
    // across writers.
    std::lock_guard<std::mutex> l(writeLock_);
    if (includeProcSequence_) procSequence_++;
    EntryOptions o;
    o.clientTime = !skipClientTime_;
    if (o.clientTime) o.now = timeNow_();
    o.procID = procID_;
    o.procSequence = procSequence_;
    o.level = level;
    o.lowMemory = lowMem_;
    std::string metrics;
    if (metricsDelta_) metrics = metricsDelta_();
    o.metrics = metrics;
    entry_.clear();
    AppendEntry(entry_, text, o);
    size_t stored = 0;
    err = buffer_->Write(entry_, &stored);
    // TrySend only wakes an uploader that is waiting, and never blocks the writer.
    if (drainLogs_.IsNil()) sent_.TrySend(base::Unit{});
  }
  if (n) *n = text.size();
  return err;
}

bool Logger::drainPending() {
  batch_.clear();
  batch_.push_back('[');
  bool any = false;
  // The batch is a JSON array of entries. An empty buffer with nothing collected waits for a wake
  // or shutdown; once lines are collected, it sends what it has.
  while (batch_.size() < kMaxBatch) {
    bool last = false;
    base::Error err = buffer_->TryReadLine(line_);
    if (base::Is(err, base::ErrEOF)) break;
    if (err) {
      line_ = base::Sprintf("reading ringbuffer: %v", err);
      last = true;
    } else if (line_.empty()) {
      if (any) break;
      base::RecvChan<base::Unit> wake = drainLogs_.IsNil() ? base::RecvChan<base::Unit>(sent_)
                                                           : drainLogs_;
      base::Selected s = base::Select(base::Case(shutdownStart_), base::Case(wake));
      // Case 0 is shutdownStart_: after Shutdown, an empty buffer ends the batch instead of
      // waiting.
      if (s.index == 0) break;
      continue;
    }
    if (!IsEntry(line_)) {
      // Text that reached the buffer without being encoded, such as crash
      // output written to a taken-over standard error by an earlier run.
      if (!explainedRaw_) {
        explainedRaw_ = true;
        console("RAW-STDERR: ***\n");
        console(
            "RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logtail and probably "
            "come from a previous run of the program\n");
        console("RAW-STDERR: ***\n");
        console("RAW-STDERR:\n");
      }
      console(base::Sprintf("RAW-STDERR: %s", line_));
      if (line_.back() != '\n') console("\n");
      std::string raw = std::move(line_);
      line_.clear();
      // Raw lines are re-encoded as text entries without a client time, because their write time
      // is unknown.
      EntryOptions o;
      o.clientTime = false;
      o.lowMemory = lowMem_;
      AppendTextEntry(line_, raw, o);
    }
    if (any) batch_.push_back(',');
    batch_.append(line_);
    any = true;
    if (last) break;
  }
  batch_.push_back(']');
  return any;
}

void Logger::uploading() {
  for (;;) {
    if (drainPending()) {
      std::string compressed;
      std::string_view body = batch_;
      size_t origLen = 0;
      // Small bodies go uncompressed. The compressed form is used only when it is over 64 bytes
      // smaller, and a nonzero origLen marks it.
      if (zstdEncoder_ && batch_.size() > 256) {
        compressed = zstdEncoder_->EncodeAll(batch_);
        if (!compressed.empty() && compressed.size() + 64 < batch_.size()) {
          body = compressed;
          origLen = batch_.size();
        }
      }
      // The same body is retried until it counts as delivered. A cancelled upload context ends the
      // thread without Commit, so those lines stay in the buffer.
      for (;;) {
        if (uploadCtx_.Err()) {
          shutdownDone_.Close();
          return;
        }
        auto [delivered, err] = upload(body, origLen);
        if (err) console(base::Sprintf("logtail: upload: %v\n", err));
        if (delivered) {
          // The batch's lines leave the buffer for good: a kill from here on
          // does not send them again.
          if (base::Error cerr = buffer_->Commit()) console(base::Sprintf("logtail: %v\n", cerr));
        }
        bo_->BackOff(uploadCtx_, err);
        if (delivered) break;
      }
    }
    // Shutdown does not stop the loop while lines remain, because drainPending sees shutdownStart_
    // only when the buffer is empty.
    if (shutdownStart_.TryRecv().error() == base::ErrChanClosed) break;
  }
  shutdownDone_.Close();
}

// A 400 also counts as delivered, so that batch is committed and never retried; any other failure
// is retried. The response body kept for errors is capped at 1 MiB.
std::pair<bool, base::Error> Logger::upload(std::string_view body, size_t origLen) {
  HTTPRequest req;
  req.ctx = uploadCtx_;
  req.URL = url_;
  req.Body = body;
  req.Timeout = kUploadLimit;
  req.MaxBody = 1 << 20;
  if (origLen > 0) {
    req.Header.emplace_back("Content-Encoding", "zstd");
    req.Header.emplace_back("Orig-Content-Length", std::to_string(origLen));
  }
  std::string_view note = origLen > 0 ? "compressed" : "not-compressed";
  base::Result<HTTPResponse> r = httpc_->Post(req);
  if (!r.ok()) {
    return {false, base::Errorf("log upload of %d bytes %s failed: %s", body.size(), note,
                                redact(r.error().Text(), privateText_))};
  }
  if (r->StatusCode == 200) return {true, {}};
  base::Error err = base::Errorf("log upload of %d bytes %s failed %d: %q", body.size(), note,
                                 r->StatusCode, redact(r->Body, privateText_));
  return {r->StatusCode == 400, err};
}

base::Error Logger::Shutdown(const base::Context& ctx) {
  // Later calls return at once with no error.
  if (shutdownCalled_.exchange(true)) return {};
  // The watcher: when ctx ends before the upload thread does, uploads are
  // aborted (a request in flight, a back-off wait).
  base::StopFunc stop = base::AfterFunc(ctx, [this] { uploadCancel_(); });
  shutdownStart_.Close();
  // Written after shutdownStart_ is closed, this line is still drained, and writing it also wakes
  // the uploader.
  Write("logger closing down\n");
  shutdownDone_.Recv();
  stop();
  if (thread_.joinable()) thread_.join();
  // The encoder is closed only after the upload thread, its user, has been joined.
  uploadCancel_();
  base::Error err;
  if (zstdEncoder_) err = zstdEncoder_->Close();
  return err;
}

}  // namespace lm::logtail
