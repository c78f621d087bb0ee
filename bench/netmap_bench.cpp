// Network map JSON: typed decoding and encoding throughput, against simdjson's
// plain DOM parse of the same bytes, and the peak heap of a decode.
//
//   bench_netmap [FILE] [--benchmark_...]
//
// FILE is any network map JSON, or a notification carrying one in its
// "NetMap" member; its figures are reported beside the synthetic maps' (100,
// 1,000 and 5,000 peers). Decoding reuses one parser (as a connection does),
// encoding one writer; the decoded map is destroyed outside the timed region.
// Times are the thread's CPU time around the measured call alone (steady on a
// busy machine, equal to the elapsed time on an idle one); ratios use the
// fastest of the repetitions.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json_read.h"
#include "netmap_gen.h"
#include "types/netmap/netmap.h"

// ---- heap accounting: every operator new/delete of the process ----

namespace {
// Counting is on only while a heap figure is being taken, so that the timed
// runs pay nothing for it.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(void* p) {
  int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void* Allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p && g_counting.load(std::memory_order_relaxed)) Count(p);
  return p;
}

void Release(void* p) {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  }
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}

namespace {

using lm::base::Sprintf;

// The calling thread's CPU time in seconds.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
using lm::types::netmap::NetworkMap;

struct Input {
  std::string name;  // "100 peers", ..., or the file name
  std::string json;
};

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs;
  return inputs;
}

// ---- the benchmarks ----

void BM_Decode(benchmark::State& state, const Input* in) {
  lm::base::JsonParser parser;
  for (auto _ : state) {
    auto nm = std::make_unique<NetworkMap>();
    double start = ThreadSeconds();
    lm::base::Error err = lm::types::netmap::Unmarshal(in->json, *nm, &parser);
    double end = ThreadSeconds();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(nm->Peers.data());
    state.SetIterationTime(end - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->json.size()));
}

void BM_DomParse(benchmark::State& state, const Input* in) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    double start = ThreadSeconds();
    auto doc = parser.parse(in->json.data(), in->json.size());
    double end = ThreadSeconds();
    if (doc.error()) {
      state.SkipWithError(simdjson::error_message(doc.error()));
      break;
    }
    benchmark::DoNotOptimize(doc.value_unsafe());
    state.SetIterationTime(end - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->json.size()));
}

void BM_Encode(benchmark::State& state, const Input* in) {
  NetworkMap nm;
  if (lm::base::Error err = lm::types::netmap::Unmarshal(in->json, nm)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  lm::base::JsonWriter w;
  for (auto _ : state) {
    double start = ThreadSeconds();
    w.Reset();
    lm::base::Encode(w, nm);
    double end = ThreadSeconds();
    benchmark::DoNotOptimize(w.str().data());
    state.SetIterationTime(end - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->json.size()));
}

// Keeps the fastest time per benchmark (over repetitions) for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double t = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto [it, fresh] = best.emplace(r.benchmark_name(), t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The best time in seconds of "<kind>/<input>", or 0 when it did not run.
  double Best(const std::string& kind, const std::string& input) const {
    for (const auto& [name, t] : best) {
      if (name.rfind(kind + "/" + input + "/", 0) == 0 || name == kind + "/" + input) return t;
    }
    return 0;
  }

 private:
  std::map<std::string, double> best;
};

// Peak heap above what was live before, while decoding json.
struct HeapFigures {
  int64_t fresh_parser = 0;   // a new parser for this map
  int64_t reused_parser = 0;  // a parser that already read a map of this size
};

HeapFigures MeasureHeap(const std::string& json) {
  HeapFigures h;
  // Only changes of the live total count: blocks freed here that were made
  // before counting began would make it negative, which only lowers the base.
  auto measure = [&](lm::base::JsonParser& parser) {
    auto nm = std::make_unique<NetworkMap>();
    g_live.store(0);
    g_peak.store(0);
    g_counting.store(true);
    (void)lm::types::netmap::Unmarshal(json, *nm, &parser);
    g_counting.store(false);
    return g_peak.load();
  };
  lm::base::JsonParser parser;
  h.fresh_parser = measure(parser);
  h.reused_parser = measure(parser);
  return h;
}

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "bench_netmap: cannot read %s\n", path);
    std::exit(2);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The network map of a file: the whole file, or the bytes of its "NetMap"
// member as written there (found with simdjson's On-Demand API, which keeps
// positions).
std::string NetMapOf(const std::string& text, const char* path) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  std::string_view raw;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) {
    std::fprintf(stderr, "bench_netmap: %s is not a JSON object\n", path);
    std::exit(2);
  }
  simdjson::ondemand::value netmap;
  simdjson::ondemand::object nm_obj;
  if (obj.find_field_unordered("NetMap").get(netmap) == simdjson::SUCCESS &&
      netmap.get_object().get(nm_obj) == simdjson::SUCCESS &&
      nm_obj.raw_json().get(raw) == simdjson::SUCCESS) {
    return std::string(raw);
  }
  return text;
}

std::string Peers(int n) {
  return n >= 1000 ? Sprintf("%d,%03d", n / 1000, n % 1000) : Sprintf("%d", n);
}

}  // namespace

int main(int argc, char** argv) {
  // A leading argument that is not a --flag names a file to measure as well.
  std::string file_json, file_name;
  if (argc > 1 && argv[1][0] != '-') {
    file_name = argv[1];
    file_json = NetMapOf(ReadFile(argv[1]), argv[1]);
    for (int i = 1; i + 1 < argc; i++) argv[i] = argv[i + 1];
    argc--;
  }
  for (int n : {100, 1000, 5000}) {
    Inputs().push_back(
        {Peers(n) + " peers", *lm::types::netmap::Marshal(lm::bench::SyntheticNetworkMap(n))});
  }
  if (!file_name.empty()) Inputs().push_back({file_name, file_json});

  for (const Input& in : Inputs()) {
    std::string tag = in.name;
    std::replace(tag.begin(), tag.end(), ' ', '_');
    for (auto [kind, fn] : {std::pair{"decode", &BM_Decode}, std::pair{"dom_parse", &BM_DomParse},
                            std::pair{"encode", &BM_Encode}}) {
      benchmark::RegisterBenchmark((std::string(kind) + "/" + tag).c_str(), fn, &in)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->Repetitions(3)
          ->ReportAggregatesOnly(false);
    }
  }
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-22s %10s %12s %12s %12s %14s %12s\n", "map", "JSON bytes", "decode MB/s",
              "encode MB/s", "DOM MB/s", "decode/DOM", "encode/dec");
  double worst_dom_ratio = 1e9, worst_enc_ratio = 1e9;
  for (const Input& in : Inputs()) {
    std::string tag = in.name;
    std::replace(tag.begin(), tag.end(), ' ', '_');
    double dec = reporter.Best("decode", tag), dom = reporter.Best("dom_parse", tag),
           enc = reporter.Best("encode", tag);
    if (dec <= 0 || dom <= 0 || enc <= 0) continue;
    auto mbs = [&](double t) { return static_cast<double>(in.json.size()) / t / 1e6; };
    // Ratios of throughput: typed decoding against the plain parse, encoding against decoding.
    double dom_ratio = dom / dec, enc_ratio = dec / enc;
    std::printf("%-22s %10zu %12.0f %12.0f %12.0f %14.2f %12.2f\n", in.name.c_str(), in.json.size(),
                mbs(dec), mbs(enc), mbs(dom), dom_ratio, enc_ratio);
    if (&in - &Inputs()[0] < 3) {
      worst_dom_ratio = std::min(worst_dom_ratio, dom_ratio);
      worst_enc_ratio = std::min(worst_enc_ratio, enc_ratio);
    }
  }

  const std::string& big = Inputs()[2].json;
  HeapFigures heap = MeasureHeap(big);
  double heap_ratio = static_cast<double>(heap.reused_parser) / static_cast<double>(big.size());
  std::printf("\npeak heap while decoding the 5,000-peer map (%zu bytes of JSON):\n", big.size());
  std::printf("  parser kept from an earlier map: %lld bytes (%.2f x JSON): the decoded map\n",
              static_cast<long long>(heap.reused_parser), heap_ratio);
  std::printf(
      "  new parser:                      %lld bytes (%.2f x JSON): also simdjson's buffers\n",
      static_cast<long long>(heap.fresh_parser),
      static_cast<double>(heap.fresh_parser) / static_cast<double>(big.size()));
  if (!file_name.empty()) {
    HeapFigures fh = MeasureHeap(file_json);
    std::printf("  %s, parser kept: %lld bytes (%.2f x JSON)\n", file_name.c_str(),
                static_cast<long long>(fh.reused_parser),
                static_cast<double>(fh.reused_parser) / static_cast<double>(file_json.size()));
  }

  // A goal whose maps were filtered out of this run is reported as missed.
  auto goal = [](const char* name, double v, const char* op, double target, bool met) {
    if (v >= 1e9) {
      std::printf("goal %s: not measured (target %s %g) MISSED\n", name, op, target);
      return;
    }
    std::printf("goal %s: %.2f (target %s %g) %s\n", name, v, op, target, met ? "met" : "MISSED");
  };
  std::printf("\n");
  goal("typed decode / DOM parse throughput, worst of 100, 1,000, 5,000 peers", worst_dom_ratio,
       ">=", 0.3, worst_dom_ratio >= 0.3);
  goal("encode / decode throughput, worst of 100, 1,000, 5,000 peers", worst_enc_ratio, ">=", 1,
       worst_enc_ratio >= 1);
  goal("peak decode heap / JSON size, 5,000 peers, parser kept", heap_ratio, "<=", 2,
       heap_ratio <= 2);
  return 0;
}
