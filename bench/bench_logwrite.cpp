// The write path of one typical log line against storing its bytes plainly.
//
//   write(2)     the line's stored form (its JSON entry) written to a file with
//                one write(2) call (the baseline)
//   write path   the same line through the keyword filter into the uploader's
//                Write: level marker, entry encoding with time stamp, process
//                identifier and sequence number, and the disk buffer's Write
//                (lock, size check every 100 lines, write(2))
//   filter       the keyword filter alone
//
// Goal: the whole write path costs at most 3 times the plain write. The
// uploader is set to read its buffer only when told to, and is never told,
// so that no upload runs during the rounds; each run gets fresh files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "logpolicy/logpolicy.h"
#include "logtail/filch/filch.h"
#include "logtail/logtail.h"
#include "ratio.h"

namespace {

namespace base = lm::base;
namespace filch = lm::logtail::filch;
namespace logtail = lm::logtail;
namespace logpolicy = lm::logpolicy;

const std::string kLine =
    "magicsock: disco: node [h5Xq2] d:1f3a9c0e7b2d4a61 now using 192.168.1.5:41641 mtu=1360 "
    "tx=9f3a2b1c\n";

struct Dir {
  Dir() {
    char tmpl[] = "/tmp/bench-logwrite-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The uploader over a disk buffer in dir, reading nothing while measured.
struct WritePath {
  explicit WritePath(const std::string& prefix) {
    auto f = filch::Filch::New(prefix);
    if (!f.ok()) {
      std::fprintf(stderr, "%s\n", f.error().Text().c_str());
      std::abort();
    }
    logtail::Config cfg;
    cfg.Collection = "bench.log.larkmesh.io";
    cfg.PrivateID.bytes[0] = 8;
    cfg.BaseURL = "http://127.0.0.1:1";
    cfg.Stderr = logtail::Discard();
    cfg.Buffer = std::shared_ptr<filch::Filch>(std::move(*f));
    cfg.DrainLogs = drain;
    cfg.IncludeProcID = true;
    cfg.IncludeProcSequence = true;
    logger = logtail::NewLogger(std::move(cfg));
    filter = std::make_unique<logpolicy::ReplaceKeywordWrapper>(
        [this](std::string_view line, size_t* n) { return logger->Write(line, n); });
  }
  base::Chan<base::Unit> drain{1};
  std::unique_ptr<logtail::Logger> logger;
  std::unique_ptr<logpolicy::ReplaceKeywordWrapper> filter;
};

void BM_PlainWrite(benchmark::State& state) {
  Dir d;
  int fd = ::open((d.path + "/plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string entry = logtail::EncodeEntry(kLine, {});
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, entry.data(), entry.size()));
  ::close(fd);
}

void BM_WritePath(benchmark::State& state) {
  Dir d;
  WritePath w(d.path + "/bench");
  for (auto _ : state) benchmark::DoNotOptimize(w.filter->Write(kLine));
}

void BM_Filter(benchmark::State& state) {
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(logpolicy::ReplaceKeywords(kLine, out));
}

BENCHMARK(BM_PlainWrite);
BENCHMARK(BM_WritePath);
BENCHMARK(BM_Filter);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string entry = logtail::EncodeEntry(kLine, {});
  std::string out;
  lm::bench::Rounds r = lm::bench::Interleave({
      {"write(2)",
       [&](int64_t n) {
         int fd;
         std::unique_ptr<Dir> d;
         {
           lm::bench::Untimed u;
           d = std::make_unique<Dir>();
           fd = ::open((d->path + "/plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         }
         for (int64_t i = 0; i < n; i++)
           benchmark::DoNotOptimize(::write(fd, entry.data(), entry.size()));
         lm::bench::Untimed u;
         ::close(fd);
         d.reset();
       }},
      {"write path",
       [&](int64_t n) {
         std::unique_ptr<Dir> d;
         std::unique_ptr<WritePath> w;
         {
           lm::bench::Untimed u;
           d = std::make_unique<Dir>();
           w = std::make_unique<WritePath>(d->path + "/bench");
         }
         for (int64_t i = 0; i < n; i++) benchmark::DoNotOptimize(w->filter->Write(kLine));
         lm::bench::Untimed u;
         w.reset();
         d.reset();
       }},
      {"filter",
       [&](int64_t n) {
         for (int64_t i = 0; i < n; i++)
           benchmark::DoNotOptimize(logpolicy::ReplaceKeywords(kLine, out));
       }},
  });

  std::printf(
      "\nper line (%s, median of %d rounds): write(2) of the %zu-byte entry %.0f ns, "
      "write path %.0f ns, keyword filter %.0f ns\n\n",
      r.basis().c_str(), r.Time(0).rounds, entry.size(), r.Time(0).value * 1e9,
      r.Time(1).value * 1e9, r.Time(2).value * 1e9);
  lm::bench::Goal("write-path-vs-write", r.Ratio(1, 0), "<=", 3.0);
  return lm::bench::ExitStatus();
}
