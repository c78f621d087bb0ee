// The uploader with a recording HTTP client: batches, compression, statuses,
// raw lines, console echo and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "logtail/logtail.h"
#include "testutil/threads.h"

namespace lm::logtail {
namespace {

using namespace std::chrono_literals;

// Records every request and answers from a script (then 200).
class FakeClient : public HTTPClient {
 public:
  // Post checks these in order: hang first, then err, then status and body, so a hanging answer
  // ignores the rest.
  struct Answer {
    int status = 200;
    std::string body;
    base::Error err;
    bool hang = false;  // wait until the request's context ends
  };
  // Body is copied into a std::string so the record outlives the request it came from.
  struct Seen {
    std::string url;
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
  };

  // Stores the request and takes the next scripted answer under the lock, then notifies waiters
  // before acting on that answer, so WaitFor returns as soon as a request arrives, even one that
  // will hang. Once the script is used up, the default Answer gives a 200 with an empty body.
  // timeout_ keeps only the latest request's Timeout.
  base::Result<HTTPResponse> Post(const HTTPRequest& req) override {
    Answer a;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({req.URL, req.Header, std::string(req.Body)});
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      }
      timeout_ = req.Timeout;
      cv_.notify_all();
    }
    // Blocks outside the lock, so later requests and the WaitFor calls are not held up while this
    // one hangs; the error wraps the context's own error.
    if (a.hang) {
      req.ctx.Done().Recv();
      return base::Errorf("Post %q: %w", req.URL, req.ctx.Err());
    }
    // The error quotes the full URL, private ID included; RawLinesAndReadErrors' sibling test
    // relies on the logger hiding that ID before it reaches the console.
    if (a.err) return base::Errorf("Post %q: %w", req.URL, a.err);
    HTTPResponse r;
    r.StatusCode = a.status;
    r.Body = a.body;
    return r;
  }

  // Builders for scripted answers; each leaves the other fields at their defaults.
  static Answer Status(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static Answer Fails(base::Error err) {
    Answer a;
    a.err = std::move(err);
    return a;
  }
  static Answer Hangs() {
    Answer a;
    a.hang = true;
    return a;
  }

  // Appends to any answers still queued; each Post consumes exactly one, front first.
  void Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  // Waits until n requests have come (or 20 s, a failure).
  std::vector<Seen> WaitFor(size_t n) {
    // Returns a copy of every request so far; after the 20 s timeout it returns fewer than n,
    // which the callers' size assertions turn into a failure. WaitFor(0) returns a snapshot at
    // once.
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 20s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  // Waits until a request body contains text.
  bool WaitForText(std::string_view text) {
    std::unique_lock<std::mutex> l(mu_);
    // False only if 20 s pass with no recorded body containing the text.
    return cv_.wait_for(l, 20s, [&] {
      for (const Seen& s : seen_)
        if (s.body.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Zero until the first Post arrives.
  base::Duration timeout() {
    std::lock_guard<std::mutex> l(mu_);
    return timeout_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
  base::Duration timeout_{};
};

// A console that keeps what it is given.
struct Console {
  std::mutex mu;
  std::string text;
  // The writer keeps a pointer to this Console, so the Console must outlive any logger given it;
  // the mutex serialises writes coming from different threads.
  Writer writer() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu);
      text.append(s);
    };
  }
  std::string get() {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
};

// Returns compressed output of a chosen size relative to its input.
class SizedEncoder : public Encoder {
 public:
  // calls points at a counter owned by the test, bumped once per EncodeAll.
  explicit SizedEncoder(long delta, int* calls) : delta_(delta), calls_(calls) {}
  std::string EncodeAll(std::string_view src) override {
    (*calls_)++;
    // Output length is input length plus delta, so a negative delta shrinks it; a 300-byte batch
    // with delta -65 yields 235 bytes of 'z'.
    return std::string(static_cast<size_t>(static_cast<long>(src.size()) + delta_), 'z');
  }
  // Always fails, so the tests can see that Shutdown passes the encoder's close error on.
  base::Error Close() override { return base::Error("closed"); }

 private:
  long delta_;
  int* calls_;
};

// A fixed 32-byte ID built once on first call, so URLs and redaction checks can compare against
// its MarshalText.
const PrivateID& TestID() {
  static PrivateID id = [] {
    PrivateID p;
    for (size_t i = 0; i < 32; i++) p.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    return p;
  }();
  return id;
}

// The in-memory buffer, read only once opened: the upload thread then sees
// every line written before as one batch.
class GatedBuffer : public Buffer {
 public:
  // While closed, reports an empty line and no error, which the logger takes as nothing to read
  // yet; afterwards it reads straight from the memory buffer.
  base::Error TryReadLine(std::string& line) override {
    if (!open_.load()) {
      line.clear();
      return {};
    }
    return mem_.TryReadLine(line);
  }
  base::Error Write(std::string_view entry, size_t* n) override { return mem_.Write(entry, n); }
  void Open() { open_.store(true); }

 private:
  std::atomic<bool> open_{false};
  MemBuffer mem_{256};
};

// SkipClientTime keeps client timestamps out of entries so bodies can be compared byte for byte;
// the client stays shared so the test can inspect what it saw.
Config BaseConfig(std::shared_ptr<FakeClient> client, Console& console) {
  Config c;
  c.Collection = "test.larkmesh.com";
  c.PrivateID = TestID();
  c.BaseURL = "https://log.test";
  c.HTTPC = std::move(client);
  c.SkipClientTime = true;
  c.Stderr = console.writer();
  return c;
}

// First header with that name, or an empty string when there is none.
std::string Header(const FakeClient::Seen& s, std::string_view name) {
  for (const auto& [k, v] : s.header)
    if (k == name) return v;
  return "";
}

// The gate stays shut while the start line and three lines are stored, so the single drain request
// then uploads all four in one batch; TrySend on the one-slot channel never blocks.
TEST(Logger, BatchesInOrderToTheCollectionURL) {
  auto client = std::make_shared<FakeClient>();
  Console console;
  base::Chan<base::Unit> drain(1);
  auto gate = std::make_shared<GatedBuffer>();
  Config c = BaseConfig(client, console);
  c.DrainLogs = drain;
  c.Buffer = gate;
  c.IncludeProcSequence = true;
  auto l = NewLogger(std::move(c));
  for (int i = 1; i <= 3; i++) l->Logf("line %d\n", i);
  gate->Open();
  drain.TrySend(base::Unit{});
  auto seen = client->WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  // Base URL, then /c/, the collection, and the ID's text form.
  EXPECT_EQ(seen[0].url, "https://log.test/c/test.larkmesh.com/" + TestID().MarshalText());
  // Each stored entry keeps its trailing newline; entries are joined by commas inside the
  // brackets, and proc_seq counts from 1 with the start line first.
  EXPECT_EQ(seen[0].body,
            "[{\"logtail\": {\"proc_seq\": 1}, \"text\": \"logtail started\"}\n,"
            "{\"logtail\": {\"proc_seq\": 2}, \"text\": \"line 1\\n\"}\n,"
            "{\"logtail\": {\"proc_seq\": 3}, \"text\": \"line 2\\n\"}\n,"
            "{\"logtail\": {\"proc_seq\": 4}, \"text\": \"line 3\\n\"}\n]");
  EXPECT_TRUE(seen[0].header.empty());  // not compressed, no other headers
  // The per-request timeout the logger sets on each upload.
  EXPECT_EQ(client->timeout(), 45s);
  EXPECT_EQ(console.get(), "logtail started\nline 1\nline 2\nline 3\n");
  l.reset();
}

TEST(Logger, CompressesOnlyWhenItPays) {
  struct Case {
    long delta;  // compressed size minus the batch size
    bool compressed;
  };
  // With a 300-byte body, compression is kept only when it saves at least 65 bytes: -64 gives 236
  // bytes and is dropped, -65 gives 235 and is sent.
  for (Case tc : {Case{-50, false}, Case{-64, false}, Case{-65, true}, Case{-100, true}}) {
    auto client = std::make_shared<FakeClient>();
    Console console;
    base::Chan<base::Unit> drain(1);
    int calls = 0;
    auto gate = std::make_shared<GatedBuffer>();
    Config c = BaseConfig(client, console);
    c.DrainLogs = drain;
    c.Buffer = gate;
    // The factory captures tc and calls by reference; both outlive the logger because Shutdown
    // ends it within the same iteration.
    c.NewZstdEncoder = [&] { return std::make_unique<SizedEncoder>(tc.delta, &calls); };
    auto l = NewLogger(std::move(c));
    // "logtail started" (28 bytes stored) and this line (15 bytes around
    // its text) make a body of 300 bytes.
    l->Write(std::string(300 - 2 - 28 - 1 - 15, 'x') + "\n");
    gate->Open();
    drain.TrySend(base::Unit{});
    auto seen = client->WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    // EncodeAll runs once per batch even when its result is thrown away.
    EXPECT_EQ(calls, 1);
    if (tc.compressed) {
      EXPECT_EQ(seen[0].body.size(), static_cast<size_t>(300 + tc.delta));
      EXPECT_EQ(Header(seen[0], "Content-Encoding"), "zstd");
      EXPECT_EQ(Header(seen[0], "Orig-Content-Length"), "300");
    } else {
      EXPECT_EQ(seen[0].body.size(), 300u) << seen[0].body;
      EXPECT_TRUE(seen[0].header.empty());
    }
    // The compressor's close error is Shutdown's result.
    base::Error err = l->Shutdown(base::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "closed");
  }
  // 256 bytes or less: not even tried.
  auto client = std::make_shared<FakeClient>();
  Console console;
  int calls = 0;
  Config c = BaseConfig(client, console);
  c.NewZstdEncoder = [&] { return std::make_unique<SizedEncoder>(-100, &calls); };
  auto l = NewLogger(std::move(c));
  // No DrainLogs channel is set here, so the first batch, holding only the start line, is uploaded
  // without a nudge.
  auto seen = client->WaitFor(1);
  EXPECT_LE(seen[0].body.size(), 256u);
  // Close's result is not checked; only the encoder call count matters.
  l->Close();
  EXPECT_EQ(calls, 0);
}

TEST(Logger, BadRequestIsNotResentOtherStatusesAre) {
  auto client = std::make_shared<FakeClient>();
  // The first batch (just the start line) meets the 400 and is dropped; the second batch meets
  // 500, 503 and the transport error, then the default 200, five requests in all.
  client->Script({FakeClient::Status(400, "bad batch"), FakeClient::Status(500, "boom"),
                  FakeClient::Status(503, "later"), FakeClient::Fails(base::Error("refused"))});
  Console console;
  base::Chan<base::Unit> drain(1);
  Config c = BaseConfig(client, console);
  c.DrainLogs = drain;
  auto l = NewLogger(std::move(c));
  drain.TrySend(base::Unit{});
  // Waiting here keeps the second line out of the first batch.
  auto first = client->WaitFor(1);
  l->Write("second batch\n");
  drain.TrySend(base::Unit{});
  auto seen = client->WaitFor(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[1].body, seen[0].body);  // the 400 batch was not sent again
  EXPECT_EQ(seen[1].body, "[{\"text\": \"second batch\\n\"}\n]");
  EXPECT_EQ(seen[2].body, seen[1].body);  // 500, 503 and a transport error: the same body again
  EXPECT_EQ(seen[3].body, seen[1].body);
  EXPECT_EQ(seen[4].body, seen[1].body);
  l->Close();
  std::string out = console.get();
  // 30 bytes is the start-line body: two brackets around its 28-byte entry. 29 is "second batch\n"
  // wrapped the same way.
  EXPECT_NE(out.find("logtail: upload: log upload of 30 bytes not-compressed failed 400: \"bad batch\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("logtail: upload: log upload of 29 bytes not-compressed failed 500: \"boom\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("logtail: [v1] backoff: "), std::string::npos);
  // The fake's transport error quotes the URL; the private ID never reaches the console.
  EXPECT_NE(out.find("failed: Post \"https://log.test/c/test.larkmesh.com/<private-id>\": refused"),
            std::string::npos)
      << out;
  // The ID's text appears nowhere on the console, not just in the transport error line.
  EXPECT_EQ(out.find(TestID().MarshalText()), std::string::npos);
}

// A buffer that notes, at each Commit, how many requests the client had seen.
class CommitBuffer : public Buffer {
 public:
  explicit CommitBuffer(std::shared_ptr<FakeClient> client) : client_(std::move(client)) {}
  base::Error TryReadLine(std::string& line) override { return mem_.TryReadLine(line); }
  base::Error Write(std::string_view entry, size_t* n) override { return mem_.Write(entry, n); }
  // Records how many requests the client had seen when Commit ran; WaitFor(0) returns at once
  // without waiting.
  base::Error Commit() override {
    std::lock_guard<std::mutex> l(mu_);
    commits_.push_back(client_->WaitFor(0).size());
    cv_.notify_all();
    return {};
  }
  std::vector<size_t> WaitForCommits(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 20s, [&] { return commits_.size() >= n; });
    return commits_;
  }

 private:
  std::shared_ptr<FakeClient> client_;
  MemBuffer mem_{256};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> commits_;
};

// A batch leaves the buffer for good once the server took it (200) or refused
// it for good (400); after any other answer it is sent again and stays.
TEST(Logger, CommitsTheBufferOnlyAfterADeliveredBatch) {
  auto client = std::make_shared<FakeClient>();
  client->Script({FakeClient::Status(500, "boom"), FakeClient::Fails(base::Error("refused")),
                  FakeClient::Status(400, "bad batch"), FakeClient::Status(200, "")});
  Console console;
  base::Chan<base::Unit> drain(1);
  Config c = BaseConfig(client, console);
  c.DrainLogs = drain;
  auto buffer = std::make_shared<CommitBuffer>(client);
  c.Buffer = buffer;
  auto l = NewLogger(std::move(c));
  drain.TrySend(base::Unit{});
  // The first batch meets 500, the transport error and 400 before its commit, so three requests
  // had been seen.
  EXPECT_EQ(buffer->WaitForCommits(1), (std::vector<size_t>{3}));  // after the 400
  l->Write("second batch\n");
  drain.TrySend(base::Unit{});
  // The second batch is committed after its single 200, the fourth request.
  EXPECT_EQ(buffer->WaitForCommits(2), (std::vector<size_t>{3, 4}));  // after the 200
  l->Close();
}

// Hands out scripted lines, then nothing.
class ScriptBuffer : public Buffer {
 public:
  struct Item {
    std::string line;
    base::Error err;
  };
  // Copies the items into a deque so TryReadLine can pop from the front.
  explicit ScriptBuffer(std::vector<Item> items) : items_(items.begin(), items.end()) {}
  // The line is cleared first, so a closed or exhausted buffer yields an empty line with no error,
  // and a scripted error comes with an empty line.
  base::Error TryReadLine(std::string& line) override {
    std::lock_guard<std::mutex> l(mu_);
    line.clear();
    if (!open_ || items_.empty()) return {};
    Item it = items_.front();
    items_.pop_front();
    line = it.line;
    return it.err;
  }
  // Stored entries go only to written and are never handed back by TryReadLine, so the uploader
  // reads nothing but the scripted items.
  base::Error Write(std::string_view entry, size_t* n) override {
    std::lock_guard<std::mutex> l(mu_);
    written.emplace_back(entry);
    *n = entry.size();
    return {};
  }
  // Lines are handed out only from now on.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
  }
  // Read by the tests only after Close, without the lock.
  std::vector<std::string> written;

 private:
  bool open_ = false;
  std::mutex mu_;
  std::deque<Item> items_;
};

TEST(Logger, RawLinesAndReadErrors) {
  auto client = std::make_shared<FakeClient>();
  Console console;
  auto buf = std::make_shared<ScriptBuffer>(std::vector<ScriptBuffer::Item>{
      {"goroutine 1 [running]:\n", {}},
      {"{\"text\": \"stored\"}\n", {}},
      {"{broken\n", {}},
      {"", base::Error("disk gone")},
      {"{\"text\": \"next batch\"}\n", {}},
  });
  base::Chan<base::Unit> drain(1);
  Config c = BaseConfig(client, console);
  c.Buffer = buf;
  c.DrainLogs = drain;
  c.IncludeProcID = true;
  c.IncludeProcSequence = true;
  c.SkipClientTime = false;
  auto l = NewLogger(std::move(c));
  // Opening after NewLogger keeps the start line, which went to written, out of what the uploader
  // reads.
  buf->Open();
  drain.TrySend(base::Unit{});
  // The read error ends the first batch, so the line after it forms a second request.
  auto seen = client->WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  // Raw lines become text entries without the logtail object; a read error
  // ends the batch with its own line.
  EXPECT_EQ(seen[0].body,
            "[{\"text\": \"goroutine 1 [running]:\\n\"}\n,{\"text\": \"stored\"}\n,"
            "{\"text\": \"{broken\\n\"}\n,{\"text\": \"reading ringbuffer: disk gone\"}\n]");
  EXPECT_EQ(seen[1].body, "[{\"text\": \"next batch\"}\n]");
  l->Close();
  // Only unparsable lines and the read error are echoed, each with the RAW-STDERR prefix and
  // preceded once by the banner; the valid stored JSON line is not echoed.
  EXPECT_EQ(console.get(),
            "logtail started\n"
            "RAW-STDERR: ***\n"
            "RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logtail and probably "
            "come from a previous run of the program\n"
            "RAW-STDERR: ***\n"
            "RAW-STDERR:\n"
            "RAW-STDERR: goroutine 1 [running]:\n"
            "RAW-STDERR: {broken\n"
            "RAW-STDERR: reading ringbuffer: disk gone\n"
            "logger closing down\n");
  // Our own lines carry a process id and sequence numbers from 1.
  ASSERT_EQ(buf->written.size(), 2u);
  EXPECT_NE(buf->written[0].find("\"proc_id\": "), std::string::npos);
  EXPECT_NE(buf->written[0].find("\"proc_seq\": 1}"), std::string::npos);
  EXPECT_NE(buf->written[1].find("\"proc_seq\": 2}"), std::string::npos);
  EXPECT_NE(buf->written[1].find("\"text\": \"logger closing down\\n\""), std::string::npos);
}

TEST(Logger, ConsoleEchoByLevel) {
  // Level 0 echoes no verbose lines, and level 1 echoes v1 lines but not v2 ones.
  for (int64_t level : {0, 1}) {
    auto client = std::make_shared<FakeClient>();
    Console console;
    auto buf = std::make_shared<ScriptBuffer>(std::vector<ScriptBuffer::Item>{});
    Config c = BaseConfig(client, console);
    c.Buffer = buf;
    c.StderrLevel = level;
    auto l = NewLogger(std::move(c));
    size_t n = 0;
    // n counts the text after the level prefix: "[v1] connected" is 14 bytes, less the 5-byte
    // prefix leaves 9.
    EXPECT_FALSE(l->Write("[v1] connected", &n));
    EXPECT_EQ(n, 9u);
    // An empty write stores nothing: the four entries are the start line, the two verbose lines
    // and the closing line.
    EXPECT_FALSE(l->Write("", &n));
    EXPECT_EQ(n, 0u);
    l->Write("[v2] chatty\n");
    l->Close();
    // The echo adds a newline that the input lacked, while the stored entry keeps the text without
    // one.
    EXPECT_EQ(console.get(), level == 0 ? "logtail started\nlogger closing down\n"
                                        : "logtail started\nconnected\nlogger closing down\n");
    ASSERT_EQ(buf->written.size(), 4u);
    // The prefix becomes a "v" field placed before the text, with no space after its colon.
    EXPECT_EQ(buf->written[1], "{\"v\":1,\"text\": \"connected\"}\n");
    EXPECT_EQ(buf->written[2], "{\"v\":2,\"text\": \"chatty\\n\"}\n");
  }
  // A discarding console gets nothing.
  auto client = std::make_shared<FakeClient>();
  Console console;
  Config c = BaseConfig(client, console);
  // Discard replaces the console writer, so even the start and closing lines never reach it.
  c.Stderr = Discard();
  auto l = NewLogger(std::move(c));
  l->Write("quiet\n");
  l->Close();
  EXPECT_EQ(console.get(), "");
}

TEST(Logger, ShutdownWithAnUnreachableServerKeepsToItsDeadline) {
  auto client = std::make_shared<FakeClient>();
  client->Script({FakeClient::Hangs()});
  Console console;
  auto buf = std::make_shared<MemBuffer>(256);
  Config c = BaseConfig(client, console);
  c.Buffer = buf;
  {
    // The process's callback thread for context functions, started once.
    auto [warm, end] = base::WithCancel(base::Background());
    // Waiting on ran makes sure the callback actually ran before the thread count is taken.
    base::Chan<base::Unit> ran(1);
    base::StopFunc stop = base::AfterFunc(warm, [ran] { ran.TrySend(base::Unit{}); });
    end();
    ran.Recv();
    stop();
    // The timer thread that deadlines use, started once too.
    auto [soon, done] = base::WithTimeout(base::Background(), 1ms);
    soon.Done().Recv();
    done();
  }
  // Taken after both warm-ups, so only threads the logger itself starts can change the count.
  int before = testutil::ThreadCount();
  auto l = NewLogger(std::move(c));
  EXPECT_EQ(testutil::ThreadCount(), before + 1);  // the upload thread, nothing else
  // The first scripted answer hangs, so this upload stays in flight until its context ends.
  client->WaitFor(1);  // the first batch hangs in flight
  l->Write("waits for the next run\n");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto start = base::Clock::now();
  // Shutdown returns no error even though the hung upload never finished, and it returns only once
  // the 300 ms deadline has passed; 250 ms leaves slack for clock granularity.
  EXPECT_FALSE(l->Shutdown(ctx));
  cancel();
  EXPECT_GE(base::Clock::now() - start, 250ms);
  // The upload thread has ended by the time Shutdown returns.
  EXPECT_EQ(testutil::ThreadCount(), before);
  // The lines written meanwhile stay in the buffer, and so do later ones.
  l->Write("after shutdown\n");
  std::vector<std::string> left;
  std::string line;
  while (!buf->TryReadLine(line) && !line.empty()) left.push_back(line);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], "{\"text\": \"waits for the next run\\n\"}\n");
  EXPECT_EQ(left[1], "{\"text\": \"logger closing down\\n\"}\n");
  EXPECT_EQ(left[2], "{\"text\": \"after shutdown\\n\"}\n");
  // A second Shutdown returns no error, with no thread left to stop.
  EXPECT_FALSE(l->Shutdown(base::Background()));  // a second call: nothing to do
}

TEST(Logger, ConcurrentWritersKeepEveryLineOnce) {
  auto client = std::make_shared<FakeClient>();
  Console console;
  Config c = BaseConfig(client, console);
  c.Stderr = Discard();
  c.IncludeProcSequence = true;
  auto l = NewLogger(std::move(c));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      // 4 threads of 50 lines each plus the start line give sequence numbers 1 to 201.
      for (int i = 0; i < 50; i++) l->Logf("w%d-%d\n", t, i);
    });
  }
  for (auto& t : ts) t.join();
  // 201 is the last line written before Close, so its arrival means every earlier line has been
  // uploaded.
  ASSERT_TRUE(client->WaitForText("\"proc_seq\": 201}"));
  l->Close();
  std::string all;
  // WaitFor(0) snapshots every request body, concatenated so each line can be looked for across
  // batches.
  for (const auto& s : client->WaitFor(0)) all += s.body;
  for (int t = 0; t < 4; t++) {
    for (int i = 0; i < 50; i++) {
      std::string needle = base::Sprintf("\"text\": \"w%d-%d\\n\"", t, i);
      size_t at = all.find(needle);
      ASSERT_NE(at, std::string::npos) << needle;
      // Searching again past the first match checks that no line was uploaded twice.
      EXPECT_EQ(all.find(needle, at + 1), std::string::npos) << needle;
    }
  }
}

}  // namespace
}  // namespace lm::logtail
