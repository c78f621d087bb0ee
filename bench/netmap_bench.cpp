// Network map JSON: typed decoding and encoding throughput, against simdjson's
// plain DOM parse of the same bytes, and the peak heap of a decode.
//
//   bench_netmap [FILE] [--benchmark_...]
//
// FILE is any network map JSON, or a notification carrying one in its
// "NetMap" member; its figures are reported beside the synthetic maps' (100,
// 1,000 and 5,000 peers). Decoding reuses one parser (as a connection does),
// encoding one writer; the decoded map is destroyed outside the timed region.
// The Google Benchmark lines are each operation alone; the table and the goals
// come from decode, DOM parse and encode of each map measured in interleaved
// rounds on the thread's CPU clock (ratio.h), a figure being the median of
// the per-round ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json_read.h"
#include "netmap_gen.h"
#include "ratio.h"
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
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-22s %10s %12s %12s %12s %14s %12s\n", "map", "JSON bytes", "decode MB/s",
              "encode MB/s", "DOM MB/s", "decode/DOM", "encode/dec");
  // Ratios of throughput: typed decoding against the plain parse, encoding
  // against decoding; per map, the median of the per-round ratios.
  std::vector<lm::bench::Figure> dom_ratios, enc_ratios;
  for (const Input& in : Inputs()) {
    NetworkMap encoded;
    if (lm::base::Error err = lm::types::netmap::Unmarshal(in.json, encoded)) {
      std::printf("%-22s not a network map: %s\n", in.name.c_str(), err.Text().c_str());
      continue;
    }
    lm::base::JsonParser parser;
    simdjson::dom::parser dom;
    lm::base::JsonWriter w;
    lm::bench::Rounds r = lm::bench::Interleave({
        {"decode",
         [&](int64_t n) {
           for (int64_t i = 0; i < n; i++) {
             auto nm = std::make_unique<NetworkMap>();
             if (lm::types::netmap::Unmarshal(in.json, *nm, &parser)) std::abort();
             benchmark::DoNotOptimize(nm->Peers.data());
             lm::bench::Untimed destroying;
             nm.reset();
           }
         }},
        {"dom_parse",
         [&](int64_t n) {
           for (int64_t i = 0; i < n; i++) {
             auto doc = dom.parse(in.json.data(), in.json.size());
             if (doc.error()) std::abort();
             benchmark::DoNotOptimize(doc.value_unsafe());
           }
         }},
        {"encode",
         [&](int64_t n) {
           for (int64_t i = 0; i < n; i++) {
             w.Reset();
             lm::base::Encode(w, encoded);
             benchmark::DoNotOptimize(w.str().data());
           }
         }},
    });
    auto mbs = [&](size_t work) {
      return static_cast<double>(in.json.size()) / r.Time(work).value / 1e6;
    };
    lm::bench::Figure dom_ratio = r.Ratio(1, 0), enc_ratio = r.Ratio(0, 2);
    std::printf("%-22s %10zu %12.0f %12.0f %12.0f %14.2f %12.2f\n", in.name.c_str(), in.json.size(),
                mbs(0), mbs(2), mbs(1), dom_ratio.value, enc_ratio.value);
    if (&in - &Inputs()[0] < 3) {
      dom_ratios.push_back(dom_ratio);
      enc_ratios.push_back(enc_ratio);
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

  std::printf("\n");
  lm::bench::Goal("typed decode / DOM parse throughput, worst of 100, 1,000, 5,000 peers",
                  lm::bench::Worst(dom_ratios, true), ">=", 0.3);
  lm::bench::Goal("encode / decode throughput, worst of 100, 1,000, 5,000 peers",
                  lm::bench::Worst(enc_ratios, true), ">=", 1);
  lm::bench::Goal("peak decode heap / JSON size, 5,000 peers, parser kept",
                  lm::bench::Figure::Exact(heap_ratio, "heap bytes counted"), "<=", 2);
  return lm::bench::ExitStatus();
}
