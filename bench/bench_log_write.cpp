// The uploader's encoding and its batch compression. (The whole write path,
// keyword filter and disk buffer included, is bench_logwrite's.)
//
//   write(2)      a plain write of a typical line to a file (the baseline)
//   Write (memory)  the uploader's Write of the same line into the in-memory
//                 queue: level marker, encoding with client time, process id and
//                 sequence number (emptied outside the timing)
//   Encode        encoding the line alone
//   zstd 8 KiB    compressing a 256 KiB batch with the uploader's compressor
//   zstd default  the same with ZSTD_compress at the library's default level
//
// Goals: encoding costs less than the write itself; the uploader's compressor
// takes at most 1.5 times the default's time and its output is at most 1.5
// times the default's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "logtail/logtail.h"
#include "ratio.h"

namespace {

namespace logtail = lm::logtail;
namespace base = lm::base;

const std::string kLine =
    "netmap: peer node-7f3a9c (100.64.0.12) endpoints changed to \"192.168.1.5:41641 "
    "203.0.113.7:41641\" after 3 tries in 1.5s\n";

// A file opened for the run, emptied between rounds.
struct File {
  int fd = -1;
  std::string path;
  File() {
    char tmpl[] = "/tmp/bench-log-write-XXXXXX";
    fd = ::mkstemp(tmpl);
    path = tmpl;
  }
  ~File() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void Reset() const {
    (void)!::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
  }
};

// Stores each entry with one write(2), under a lock.
class FileBuffer : public logtail::Buffer {
 public:
  explicit FileBuffer(int fd) : fd_(fd) {}
  base::Error TryReadLine(std::string& line) override {
    line.clear();
    return {};
  }
  base::Error Write(std::string_view entry, size_t* n) override {
    std::lock_guard<std::mutex> l(mu_);
    ssize_t w = ::write(fd_, entry.data(), entry.size());
    if (w < 0) return base::Error::FromErrno(errno, "write");
    *n = static_cast<size_t>(w);
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

std::unique_ptr<logtail::Logger> NewBenchLogger(std::shared_ptr<logtail::Buffer> buf,
                                                base::Chan<base::Unit> neverDrained) {
  logtail::Config c;
  c.Collection = "bench.larkmesh.com";
  c.PrivateID = *logtail::NewPrivateID();
  c.BaseURL = "https://log.invalid";
  c.HTTPC = logtail::NewHTTPClient({});
  c.Stderr = logtail::Discard();
  c.Buffer = std::move(buf);
  c.DrainLogs = neverDrained;  // the upload thread never reads: nothing is sent
  c.IncludeProcID = true;
  c.IncludeProcSequence = true;
  return logtail::NewLogger(std::move(c));
}

// A 256 KiB batch of typical entries.
std::string Batch() {
  std::string b = "[";
  logtail::EntryOptions o;
  o.now = base::Time::Now();
  o.procID = 123456;
  for (uint64_t seq = 1; b.size() < (256 << 10) - 400; seq++) {
    if (seq > 1) b.push_back(',');
    o.procSequence = seq;
    o.now = base::Time::Unix(1700000000 + static_cast<int64_t>(seq / 7), static_cast<int64_t>(seq * 7919 % 1000000000));
    logtail::AppendEntry(b, base::Sprintf("netmap: peer node-%x (100.64.%d.%d) endpoints changed after %d tries\n", seq * 2654435761u % 0xFFFFFF, seq % 256, seq * 7 % 256, seq % 5), o);
  }
  b.push_back(']');
  return b;
}

void BM_Write2(benchmark::State& state) {
  File f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(f.fd, kLine.data(), kLine.size()));
  }
}

void BM_LoggerWrite(benchmark::State& state) {
  File f;
  base::Chan<base::Unit> drain(1);
  auto l = NewBenchLogger(std::make_shared<FileBuffer>(f.fd), drain);
  for (auto _ : state) l->Write(kLine);
}

void BM_Encode(benchmark::State& state) {
  std::string out;
  logtail::EntryOptions o;
  o.now = base::Time::Now();
  o.procID = 123456;
  o.procSequence = 42;
  for (auto _ : state) {
    out.clear();
    logtail::AppendEntry(out, kLine, o);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Write2);
BENCHMARK(BM_LoggerWrite);
BENCHMARK(BM_Encode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  File plain;
  base::Chan<base::Unit> drain(1);
  auto mem = std::make_shared<logtail::MemBuffer>(256);
  auto memLogger = NewBenchLogger(mem, drain);
  std::string encoded;
  logtail::EntryOptions o;
  o.procID = 123456;
  o.procSequence = 42;
  lm::bench::Rounds r = lm::bench::Interleave({
      {"write(2)",
       [&](int64_t n) {
         {
           lm::bench::Untimed u;
           plain.Reset();
         }
         for (int64_t i = 0; i < n; i++) benchmark::DoNotOptimize(::write(plain.fd, kLine.data(), kLine.size()));
       }},
      {"Write (memory)",
       [&](int64_t n) {
         std::string line;
         for (int64_t i = 0; i < n; i++) {
           memLogger->Write(kLine);
           if (i % 200 == 199) {
             lm::bench::Untimed u;
             while (!mem->TryReadLine(line) && !line.empty()) {
             }
           }
         }
         lm::bench::Untimed u;
         while (!mem->TryReadLine(line) && !line.empty()) {
         }
       }},
      {"Encode",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++) {
           encoded.clear();
           o.now = base::Time::Now();
           logtail::AppendEntry(encoded, kLine, o);
           benchmark::DoNotOptimize(encoded.data());
         }
       }},
  });
  std::printf("\nper line (%s, median of %d rounds):\n", r.basis().c_str(), r.Time(0).rounds);
  for (size_t i = 0; i < r.size(); i++) {
    std::printf("  %-15s %7.1f ns\n", r.name(i).c_str(), r.Time(i).value * 1e9);
  }

  std::string batch = Batch();
  std::unique_ptr<logtail::Encoder> enc = logtail::NewZstdEncoder();
  std::string ours = enc->EncodeAll(batch);
  std::string theirs(ZSTD_compressBound(batch.size()), '\0');
  theirs.resize(ZSTD_compress(theirs.data(), theirs.size(), batch.data(), batch.size(),
                              ZSTD_CLEVEL_DEFAULT));
  lm::bench::Rounds z = lm::bench::Interleave({
      {"zstd default",
       [&](int64_t n) {
         std::string out(ZSTD_compressBound(batch.size()), '\0');
         for (int64_t i = 0; i < n; i++) {
           benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), batch.data(),
                                                  batch.size(), ZSTD_CLEVEL_DEFAULT));
         }
       }},
      {"zstd 8 KiB window",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++) benchmark::DoNotOptimize(enc->EncodeAll(batch));
       }},
  });
  std::printf("\na %zu-byte batch (%s, median of %d rounds):\n", batch.size(), z.basis().c_str(),
              z.Time(0).rounds);
  std::printf("  zstd default       %8.3f ms  %7zu bytes (ratio %.2f)\n", z.Time(0).value * 1e3,
              theirs.size(), double(batch.size()) / theirs.size());
  std::printf("  zstd 8 KiB window  %8.3f ms  %7zu bytes (ratio %.2f)\n\n", z.Time(1).value * 1e3,
              ours.size(), double(batch.size()) / ours.size());

  lm::bench::Goal("encode-vs-write2", r.Ratio(2, 0), "<", 1.0);
  lm::bench::Goal("zstd-8k-window-time-vs-default", z.Ratio(1, 0), "<=", 1.5);
  lm::bench::Goal("zstd-8k-window-size-vs-default",
                  lm::bench::Figure::Exact(double(ours.size()) / theirs.size(), "compressed bytes"),
                  "<=", 1.5);
  memLogger.reset();
  return lm::bench::ExitStatus();
}
