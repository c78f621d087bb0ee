// The log loops of e2e_campaign: the program killed during busy logging, and
// a full disk under its configuration directory. Both run larkmesh-gui on
// the virtual desktop against larkmesh-devd (with --churn, so that the
// program logs a notification line or more for every change of the network)
// and the development log server (larkmesh-logd's server, in this process,
// over HTTPS with its authority as the program's only root).
//
// How a line is identified: every entry the program stores carries
// "logtail": {"proc_id", "proc_seq"}: a random number per process run and the
// line's number in that run (1, 2, 3, ... in the order the lines went into the
// disk buffer). A line is the pair (run, proc_seq); the runs are put in the
// order they were started, so that the lines of all runs form one sequence in
// the order the buffer holds them, which is the order they are uploaded in.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "buildcfg.h"
#include "cmd/larkmesh-gui/campaign.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/log_server.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/prefs_store.h"
#include "cmd/larkmesh-logd/logd.h"
#include "ipn/ipn.h"
#include "ipn/store/store.h"
#include "logpolicy/logpolicy.h"
#include "logtail/logtail.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_session;
using lang::Text;
using testutil::LogEntry;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPatience = 60s;
// The uploader's batch: lines are added until it holds this many bytes.
constexpr size_t kMaxBatchBytes = 256 << 10;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The program's environment: uploads to logd, no rate limit on its log lines.
std::vector<std::string> BusyEnv(const Logd& logd) {
  std::vector<std::string> env = logd.Env();
  env.push_back("LM_DEBUG_LOG_RATE=all");
  return env;
}

// Waits until no upload has come for `quiet` (a request that had arrived
// whole before a kill is stored by then, even on a loaded machine); the
// number of uploads so far. The uploads are told apart by run with it.
size_t Settle(const Logd& logd, std::chrono::milliseconds quiet = 1500ms) {
  size_t n = logd.srv->Uploads().size();
  auto last = Clock::now();
  while (Clock::now() - last < quiet) {
    std::this_thread::sleep_for(50ms);
    size_t m = logd.srv->Uploads().size();
    if (m != n) n = m, last = Clock::now();
  }
  return n;
}

struct Received {
  LogEntry entry;
  size_t bytes = 0;     // of its JSON text
  size_t request = 0;   // index in Uploads()
};

// The stored entries in arrival order, each with the upload that brought it.
std::vector<Received> ReceivedEntries(const Logd& logd, const std::string& privateID) {
  auto ups = logd.srv->Uploads();
  auto lines = logd.srv->Entries(buildcfg::kLogCollection, privateID);
  std::vector<Received> out;
  size_t up = 0, left = 0;
  for (const std::string& line : lines) {
    while (left == 0 && up < ups.size()) {
      if (ups[up].Status == 200) left = ups[up].Entries;
      if (left == 0) ++up;
    }
    Received r;
    r.bytes = line.size();
    r.request = up;
    if (left > 0 && --left == 0) ++up;
    if (base::Error err = base::Unmarshal(line, r.entry)) {
      std::fprintf(stderr, "logd holds an entry that does not decode: %s: %s\n",
                   err.Text().c_str(), line.c_str());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// What a buffer file holds. Delivered lines at the start of a file being
// read are NUL bytes (a punched hole); they are skipped, as the reader does.
struct BufferScan {
  std::vector<std::pair<uint32_t, uint64_t>> ids;  // (proc_id, proc_seq) of its entries
  size_t bytes = 0;
  size_t zeroed = 0;  // delivered bytes at the start
  int entries = 0;
  int damaged = 0;    // lines ending in LF that are no entry
  int unfinished = 0; // a last fragment without LF
  std::string firstDamaged;
};

BufferScan ScanBufferFile(const std::string& path) {
  BufferScan s;
  std::string data = ReadFile(path);
  s.bytes = data.size();
  s.zeroed = std::min(data.find_first_not_of('\0'), data.size());
  for (size_t at = s.zeroed; at < data.size();) {
    size_t lf = data.find('\n', at);
    bool last = lf == std::string::npos;
    std::string_view line(data.data() + at, (last ? data.size() : lf) - at);
    at = last ? data.size() : lf + 1;
    LogEntry e;
    bool entry = logtail::IsEntry(line) && !base::Unmarshal(line, e);
    if (entry) {
      ++s.entries;
      if (e.logtail && e.logtail->proc_id != 0) s.ids.emplace_back(e.logtail->proc_id, e.logtail->proc_seq);
    } else if (last) {
      ++s.unfinished;
    } else {
      if (s.damaged++ == 0) s.firstDamaged = std::string(line.substr(0, 200));
    }
  }
  return s;
}

BufferScan ScanBuffer(const std::string& dir) {
  BufferScan all;
  for (const char* n : {"/larkmesh-gui.log1.txt", "/larkmesh-gui.log2.txt"}) {
    BufferScan s = ScanBufferFile(ConfDir(dir) + n);
    all.ids.insert(all.ids.end(), s.ids.begin(), s.ids.end());
    all.bytes += s.bytes;
    all.zeroed += s.zeroed;
    all.entries += s.entries;
    all.damaged += s.damaged;
    all.unfinished += s.unfinished;
    if (all.firstDamaged.empty()) all.firstDamaged = s.firstDamaged;
  }
  return all;
}

bool Connected(const StatusItem& item) {
  auto m = MenuLayout(item);
  return m.ok() && IsShown(*m, Text("Disconnect"));
}

bool PolicyUp(GuiProcess& gui) {
  return Eventually(
      [&] { return gui.proc().Err().find("LogID: ") != std::string::npos || !gui.proc().Running(); },
      kPatience) &&
         gui.proc().Running();
}

std::string PrivateIDText(const std::string& dir) {
  auto cfg = logpolicy::ConfigFromFile(ConfDir(dir) + "/larkmesh-gui.log.conf");
  return cfg.ok() ? cfg->PrivateID.MarshalText() : "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// ---- SIGKILLs during busy logging ----

struct RunRecord {
  uint32_t procID = 0;   // 0: no line of the run was found anywhere
  uint64_t written = 0;  // lines 1..written went into the buffer
  size_t uploadsAtEnd = 0;  // Uploads().size() once the run had ended
  double seconds = 0;
};

}  // namespace

int LogKills(const Run& run) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  auto logd = Logd::Start(s.dir);
  if (!logd.ok()) return std::fprintf(stderr, "logd: %s\n", logd.error().Text().c_str()), 1;
  // 1,000 engine status notifications a second while running: the program
  // logs each one (about 600 bytes a line), as fast as it can take them.
  auto devd = DevdProcess::Start(run.devd, s.dir + "/devd", socket, "home", {"--chatter", "1000"});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;

  const unsigned seed = std::random_device{}();
  std::printf("log-kills: %d SIGKILLs, kill points from seed %u\n", run.rounds, seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(500, 5000);  // ms of busy logging before the kill

  std::vector<RunRecord> runs;
  std::set<uint32_t> known;
  // The runs' lines seen in the buffer right after each kill: written.
  std::map<uint32_t, uint64_t> maxInBuffer;
  int unfinishedAtKill = 0, damagedAtKill = 0, killedInPass = 0;
  Figures first, last;
  std::string privateID;
  auto t0 = Clock::now();

  // Finds the one run that is new since the last look; records its lines.
  auto attribute = [&](RunRecord& r, const BufferScan& buf) {
    std::set<uint32_t> fresh;
    for (auto [proc, seq] : buf.ids) {
      if (!known.count(proc)) fresh.insert(proc);
      maxInBuffer[proc] = std::max(maxInBuffer[proc], seq);
    }
    for (const Received& e : ReceivedEntries(*logd, privateID)) {
      if (e.entry.logtail && e.entry.logtail->proc_id != 0 && !known.count(e.entry.logtail->proc_id))
        fresh.insert(e.entry.logtail->proc_id);
    }
    if (fresh.size() > 1) {
      std::fprintf(stderr, "run %zu: lines of %zu unknown runs\n", runs.size() + 1, fresh.size());
      return false;
    }
    if (!fresh.empty()) r.procID = *fresh.begin(), known.insert(r.procID);
    return true;
  };

  bool ok = true;
  for (int i = 1; i <= run.rounds && ok; ++i) {
    auto gui = GuiProcess::Start(run.gui, s.dir, socket, {"-startup"}, "gui-" + std::to_string(i),
                                 BusyEnv(*logd));
    if (!gui.ok()) return std::fprintf(stderr, "gui: %s\n", gui.error().Text().c_str()), 1;
    auto started = Clock::now();
    if (!PolicyUp(**gui)) {
      std::fprintf(stderr, "run %d: the log never came up\n%s\n", i, Tail((*gui)->proc().Err()).c_str());
      return 1;
    }
    if (privateID.empty()) privateID = PrivateIDText(s.dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    if (i == 1) {
      first = ReadFigures((*gui)->proc().pid());
      PrintFigures("run 1, before its kill", first);
    }
    (*gui)->proc().Signal(SIGKILL);
    if (!(*gui)->proc().Wait(kPatience)) {
      std::fprintf(stderr, "run %d: larkmesh-gui did not end\n", i);
      return 1;
    }
    RunRecord r;
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    r.uploadsAtEnd = Settle(*logd);
    BufferScan buf = ScanBuffer(s.dir);
    unfinishedAtKill += buf.unfinished;
    damagedAtKill += buf.damaged;
    if (buf.damaged) std::printf("run %d: damaged line in the buffer: %s\n", i, buf.firstDamaged.c_str());
    if (buf.zeroed) ++killedInPass;
    ok = attribute(r, buf);
    runs.push_back(r);
    if (i % 5 == 0) std::printf("round %d done\n", i);
  }
  if (!ok) return 1;

  // A last run that ends cleanly, with the network at rest: the buffer drains
  // (both files empty) before the program is stopped.
  const size_t dropped = Count((*devd)->proc().Err(), "dropping it");
  (*devd)->proc().Signal(SIGTERM);
  (void)(*devd)->proc().Wait(kPatience);
  devd = DevdProcess::Start(run.devd, s.dir + "/devd-rest", socket, "home", {});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;
  auto gui = GuiProcess::Start(run.gui, s.dir, socket, {"-startup"}, "gui-last", BusyEnv(*logd));
  if (!gui.ok()) return std::fprintf(stderr, "gui: %s\n", gui.error().Text().c_str()), 1;
  auto started = Clock::now();
  if (!PolicyUp(**gui)) return std::fprintf(stderr, "last run: the log never came up\n"), 1;
  // Up, with its tray and the network shown, before the buffer counts as drained.
  auto item = (*gui)->WaitForItem(kPatience);
  if (!item.ok()) return std::fprintf(stderr, "last run: %s\n", item.error().Text().c_str()), 1;
  if (!Eventually([&] { return Connected(*item) && StatusImage(*item) == "IconOnline"; }, kPatience))
    return std::fprintf(stderr, "last run: the tray never showed the network\n"), 1;
  bool drained = Eventually(
      [&] {
        return ScanBuffer(s.dir).bytes == 0 && logd->srv->Uploads().size() > runs.back().uploadsAtEnd;
      },
      5min);
  if (!drained) std::fprintf(stderr, "the buffer never drained\n");
  last = ReadFigures((*gui)->proc().pid());
  PrintFigures("last run, buffer drained", last);
  (*gui)->proc().Signal(SIGTERM);
  auto status = (*gui)->proc().Wait(kPatience);
  RunRecord final;
  final.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  final.uploadsAtEnd = Settle(*logd);
  BufferScan leftover = ScanBuffer(s.dir);
  if (!attribute(final, leftover)) return 1;
  runs.push_back(final);
  std::printf("last run ended with status %d; %d entries left in the buffer\n",
              status ? *status : -2, leftover.entries);

  // ---- the accounting ----
  auto received = ReceivedEntries(*logd, privateID);
  std::map<uint32_t, size_t> runOf;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].procID) runOf[runs[r].procID] = r;
  }
  // Lines written: 1..max(seen in the buffer after the run, received).
  for (auto& [proc, seq] : maxInBuffer) {
    if (runOf.count(proc)) runs[runOf[proc]].written = std::max(runs[runOf[proc]].written, seq);
  }
  size_t smallest = SIZE_MAX;
  int foreign = 0;
  for (const Received& e : received) {
    if (!e.entry.logtail || e.entry.logtail->proc_id == 0) {
      ++foreign;  // no number: text the buffer held outside an entry
      continue;
    }
    smallest = std::min(smallest, e.bytes + 1);
    auto it = runOf.find(e.entry.logtail->proc_id);
    if (it == runOf.end()) continue;
    runs[it->second].written = std::max(runs[it->second].written, e.entry.logtail->proc_seq);
  }
  // Positions in the one sequence of all lines.
  std::vector<size_t> offset(runs.size() + 1, 0);
  for (size_t r = 0; r < runs.size(); ++r) offset[r + 1] = offset[r] + runs[r].written;
  const size_t total = offset.back();
  auto pos = [&](const LogEntry& e) -> std::optional<size_t> {
    if (!e.logtail) return std::nullopt;
    auto it = runOf.find(e.logtail->proc_id);
    if (it == runOf.end() || e.logtail->proc_seq == 0 ||
        e.logtail->proc_seq > runs[it->second].written)
      return std::nullopt;
    return offset[it->second] + e.logtail->proc_seq - 1;
  };
  std::vector<int> copies(total, 0);
  std::vector<size_t> firstRequest(total, SIZE_MAX);
  for (const Received& e : received) {
    auto p = pos(e.entry);
    if (!p) continue;
    if (copies[*p]++ == 0) firstRequest[*p] = e.request;
  }
  // Lines the last run left in the buffer at its clean exit are not lost.
  std::vector<bool> buffered(total, false);
  for (auto [proc, seq] : leftover.ids) {
    LogEntry e;
    e.logtail = LogEntry::Tail{"", proc, seq};
    if (auto p = pos(e)) buffered[*p] = true;
  }
  // The batch in flight at kill k starts right after the furthest line that
  // had arrived by then (the uploader goes through the buffer in order); it
  // holds at most kMaxBatchBytes of entries, so at most `capacity` lines.
  const size_t capacity = smallest == SIZE_MAX ? 0 : kMaxBatchBytes / smallest + 1;
  std::vector<bool> inFlight(total, false);
  size_t inFlightLines = 0, largestInFlight = 0;
  for (size_t k = 0; k + 1 < runs.size(); ++k) {
    size_t start = 0;
    bool any = false;
    for (size_t p = 0; p < total; ++p) {
      if (copies[p] > 0 && firstRequest[p] < runs[k].uploadsAtEnd) start = p + 1, any = true;
    }
    if (!any) start = 0;
    size_t n = 0;
    for (size_t p = start; p < total && n < capacity && copies[p] == 0 && !buffered[p]; ++p, ++n) {
      if (!inFlight[p]) inFlight[p] = true, ++inFlightLines;
    }
    largestInFlight = std::max(largestInFlight, n);
  }
  // The last upload that succeeded in each killed run: the batch that may
  // have arrived without the program hearing so, and is sent again.
  std::vector<size_t> lastDelivered(runs.size(), SIZE_MAX);
  {
    auto ups = logd->srv->Uploads();
    size_t r = 0;
    for (size_t u = 0; u < ups.size(); ++u) {
      while (r < runs.size() && u >= runs[r].uploadsAtEnd) ++r;
      if (r < runs.size() && ups[u].Status == 200) lastDelivered[r] = u;
    }
  }
  auto runOfRequest = [&](size_t u) {
    size_t r = 0;
    while (r < runs.size() && u >= runs[r].uploadsAtEnd) ++r;
    return r;
  };
  // Where each line delivered twice went first, and again (by request).
  std::vector<std::vector<size_t>> requestsOf(total);
  for (const Received& e : received) {
    if (auto p = pos(e.entry)) requestsOf[*p].push_back(e.request);
  }
  std::map<std::vector<size_t>, size_t> dupGroups;
  size_t unique = 0, lost = 0, lostBeyond = 0, twice = 0, twiceBeyond = 0;
  for (size_t p = 0; p < total; ++p) {
    if (copies[p] > 0) {
      ++unique;
      size_t extra = static_cast<size_t>(copies[p] - 1);
      twice += extra;
      size_t r = runOfRequest(firstRequest[p]);
      bool inFlightBatch = r + 1 < runs.size() && firstRequest[p] == lastDelivered[r];
      if (!inFlightBatch) twiceBeyond += extra;
      if (extra) dupGroups[requestsOf[p]]++;
    } else if (!buffered[p]) {
      ++lost;
      if (!inFlight[p]) ++lostBeyond;
    }
  }
  for (const auto& [reqs, n] : dupGroups) {
    std::printf("%zu lines arrived in requests", n);
    for (size_t u : reqs) {
      size_t r = runOfRequest(u);
      std::printf(" %zu (run %zu%s)", u, r + 1, u == lastDelivered[r] ? ", its last delivered" : "");
    }
    std::printf("\n");
  }
  // What the program logged, by the first words of its lines.
  std::map<std::string, size_t> kinds;
  for (const Received& e : received) kinds[e.entry.text.substr(0, std::min<size_t>(24, e.entry.text.find_first_of(":{\n")))]++;
  std::vector<std::pair<size_t, std::string>> top;
  for (auto& [k, n] : kinds) top.emplace_back(n, k);
  std::sort(top.rbegin(), top.rend());
  std::printf("lines by kind:");
  for (size_t i = 0; i < top.size() && i < 6; ++i) std::printf(" %zu \"%s\"", top[i].first, top[i].second.c_str());
  std::printf("\n");
  size_t traced = 0;
  double busySeconds = 0;
  uint64_t busyLines = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].procID) ++traced;
    if (r + 1 < runs.size()) busySeconds += runs[r].seconds, busyLines += runs[r].written;
  }
  std::printf("%d kills and a clean last run in %.0f s; %zu of %zu runs have lines; devd dropped "
              "the program %zu times for not reading\n",
              run.rounds, Since(t0), traced, runs.size(), dropped);
  std::printf("busy logging: %llu lines in %.1f s of killed runs (%.0f lines/s)\n",
              static_cast<unsigned long long>(busyLines), busySeconds,
              busySeconds > 0 ? busyLines / busySeconds : 0.0);
  std::printf("lines written %zu, received %zu (%zu entries, %d without a number), still buffered %zu\n",
              total, unique, received.size(), foreign,
              static_cast<size_t>(std::count(buffered.begin(), buffered.end(), true)));
  std::printf("lost %zu (%zu in batches in flight at a kill, largest %zu lines; a batch holds at most "
              "%zu lines), delivered twice %zu\n",
              lost, lost - lostBeyond, largestInFlight, capacity, twice);
  std::printf("at the kills: %d unfinished lines (cut off by the kill), %d damaged lines in the buffer; "
              "%d kills came in the middle of a read pass with delivered lines zeroed\n",
              unfinishedAtKill, damagedAtKill, killedInPass);
  bool met = true;
  met &= Goal("log_kills_survived_runs", static_cast<double>(traced), ">=", runs.size());
  met &= Goal("log_kills_lines_lost_beyond_batch_in_flight", static_cast<double>(lostBeyond), "<=", 0);
  met &= Goal("log_kills_lines_twice_beyond_batch_in_flight", static_cast<double>(twiceBeyond), "<=", 0);
  met &= Goal("log_kills_damaged_buffer_lines", damagedAtKill, "<=", 0);
  met &= Goal("log_kills_buffer_drained", drained ? 1 : 0, ">=", 1);
  return met ? 0 : 1;
}

// ---- a full disk ----

namespace {

const std::string kIncoming = "Allow incoming connections";

// The files the program keeps under its configuration directory, checked
// by parsing each: how many are damaged, with what is wrong printed.
struct FileCheck {
  int damaged = 0;
  int leftovers = 0;            // temporary files left beside the state file
  std::optional<bool> shieldsUp;  // what the state file holds
  uint64_t maxSeq = 0;          // the highest line number in the buffer
};

FileCheck CheckFiles(const std::string& dir, const std::string& when) {
  FileCheck c;
  auto bad = [&](const std::string& what) {
    ++c.damaged;
    std::printf("%s: DAMAGED %s\n", when.c_str(), what.c_str());
  };
  const std::string conf = ConfDir(dir);
  // The state file: the store's format, and the preferences in it.
  std::string db = ReadFile(conf + "/config.db");
  ipn::store::Values values;
  if (base::Error err = ipn::store::DecodeStateFile(db, values)) {
    bad("config.db (" + std::to_string(db.size()) + " bytes): " + err.Text());
  } else if (auto it = values.find(std::string(kPrefsKey)); it != values.end()) {
    auto [prefs, err] = ipn::PrefsFromBytes(it->second);
    if (err) {
      bad("config.db's preferences: " + err.Text());
    } else {
      c.shieldsUp = prefs.ShieldsUp;
    }
  }
  // The log identity.
  auto id = logpolicy::ConfigFromFile(conf + "/larkmesh-gui.log.conf");
  if (!id.ok()) {
    bad("larkmesh-gui.log.conf: " + id.error().Text());
  } else if (base::Error err = logpolicy::Validate(&*id, buildcfg::kLogCollection)) {
    bad("larkmesh-gui.log.conf: " + err.Text());
  }
  // The buffer: whole entries only.
  for (const char* n : {"/larkmesh-gui.log1.txt", "/larkmesh-gui.log2.txt"}) {
    BufferScan b = ScanBufferFile(conf + n);
    if (b.damaged || b.unfinished) {  // a full disk leaves no half line
      bad(std::string(n + 1) + ": " + std::to_string(b.damaged) + " lines that are no entry, " +
          std::to_string(b.unfinished) + " unfinished; first: " + b.firstDamaged);
    }
    for (auto [proc, seq] : b.ids) c.maxSeq = std::max(c.maxSeq, seq);
  }
  // The start-at-login entry.
  std::string entry = ReadFile(dir + "/home/.config/autostart/com.larkmesh.gui.desktop");
  if (entry.find("[Desktop Entry]") == std::string::npos || entry.find("\nExec=") == std::string::npos ||
      entry.back() != '\n') {
    bad("autostart/com.larkmesh.gui.desktop (" + std::to_string(entry.size()) + " bytes)");
  }
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(conf, ec)) {
    if (f.path().filename().string().find(".tmp") != std::string::npos) {
      ++c.leftovers;
      std::printf("%s: temporary file left: %s\n", when.c_str(), f.path().filename().c_str());
    }
  }
  return c;
}

// Writes to path until the file system refuses; the bytes written.
uint64_t Fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string chunk(64 << 10, 'x');
  uint64_t total = 0;
  for (size_t size = chunk.size(); size > 0;) {
    ssize_t n = ::write(fd, chunk.data(), size);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      size /= 2;  // fill what is left, down to the last byte
    }
  }
  ::close(fd);
  return total;
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}


std::optional<bool> IncomingChecked(const StatusItem& item) {
  auto m = MenuLayout(item);
  if (!m.ok()) return std::nullopt;
  const MenuNode* n = m->Find(Text(kIncoming));
  if (!n) return std::nullopt;
  return Checked(n);
}

base::Error ClickIncoming(const StatusItem& item) {
  auto m = MenuLayout(item);
  if (!m.ok()) return m.error();
  const MenuNode* n = m->Find(Text(kIncoming));
  if (!n) return base::Errorf("no entry %q in the menu", Text(kIncoming));
  return ClickMenuEntry(item, n->id);
}

// Flips "Allow incoming connections" and waits until the menu shows it
// flipped (the program has made the edit and saved, or tried to save, the
// preferences); the new check mark.
base::Result<bool> FlipIncoming(const StatusItem& item) {
  auto before = IncomingChecked(item);
  if (!before) return base::Error("the menu has no check mark for incoming connections");
  if (base::Error err = ClickIncoming(item)) return err;
  if (!Eventually([&] { return IncomingChecked(item) == !*before; }, kPatience))
    return base::Error("the check mark never flipped");
  return !*before;
}

struct Mount {
  std::string dir;
  bool mounted = false;
  ~Mount() {
    if (mounted && ::umount2(dir.c_str(), 0) != 0) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

}  // namespace

int FullDisk(const Run& run) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  const std::string configHome = s.dir + "/home/.config";
  constexpr uint64_t kSize = 4 << 20;
  Mount mnt{configHome};
  std::string how;
  std::vector<std::string> wrap;  // what runs the program
  if (::mount("tmpfs", configHome.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              ("size=" + std::to_string(kSize) + ",mode=0700").c_str()) == 0) {
    mnt.mounted = true;
    how = "a tmpfs of 4 MiB mounted on the configuration home (" + configHome + ")";
  } else {
    // No mount here: each file the program writes may grow to 256 KiB
    // (RLIMIT_FSIZE, SIGXFSZ ignored so that the write fails instead); the
    // buffer fills while the log server refuses uploads.
    how = std::string("RLIMIT_FSIZE of 256 KiB per file (mount failed: ") + std::strerror(errno) + ")";
    wrap = {"-c", "trap '' XFSZ; ulimit -f 256; exec \"$0\" \"$@\"", run.gui};
  }
  std::printf("full-disk: %d rounds on %s\n", run.rounds, how.c_str());
  auto logd = Logd::Start(s.dir);
  if (!logd.ok()) return std::fprintf(stderr, "logd: %s\n", logd.error().Text().c_str()), 1;
  auto devd = DevdProcess::Start(run.devd, s.dir + "/devd", socket, "home", {"--churn", "20ms"});
  if (!devd.ok()) return std::fprintf(stderr, "devd: %s\n", devd.error().Text().c_str()), 1;
  std::vector<std::string> args = wrap;
  args.push_back("-startup");
  auto gui = GuiProcess::Start(wrap.empty() ? run.gui : "/bin/bash", s.dir, socket, args, "gui",
                               BusyEnv(*logd));
  if (!gui.ok()) return std::fprintf(stderr, "gui: %s\n", gui.error().Text().c_str()), 1;
  GuiProcess& g = **gui;
  auto item = g.WaitForItem(kPatience);
  if (!item.ok()) return std::fprintf(stderr, "%s\n", item.error().Text().c_str()), 1;
  if (!PolicyUp(g) || !Eventually([&] { return IncomingChecked(*item).has_value(); }, kPatience)) {
    std::fprintf(stderr, "the program never came up\n%s\n", Tail(g.proc().Err()).c_str());
    return 1;
  }
  const std::string privateID = PrivateIDText(s.dir);
  Figures start = ReadFigures(g.proc().pid());
  PrintFigures("at the start", start);

  int damaged = 0, leftovers = 0, resumed = 0, saved = 0, keptWhileFull = 0, alive = 1;
  auto check = [&](const std::string& when) {
    FileCheck c = CheckFiles(s.dir, when);
    damaged += c.damaged;
    leftovers += c.leftovers;
    return c;
  };
  check("at the start");
  auto t0 = Clock::now();
  const std::string filler = ConfDir(s.dir) + "/filler";
  for (int i = 1; i <= run.rounds; ++i) {
    const std::string round = "round " + std::to_string(i);
    // Uploads are refused while the disk is full, so the buffer cannot
    // shrink and free space.
    logd->srv->FailNext(500, 1 << 30);
    uint64_t filled = 0;
    if (mnt.mounted) {
      filled = Fill(filler);
    } else {
      Eventually([&] { return ScanBuffer(s.dir).bytes >= (256 << 10) - 4096; }, kPatience);
    }
    const size_t errorsBefore = Count(g.proc().Err(), "savePrefsLocked error");
    const FileCheck before = check(round + ", disk full");
    const size_t bufferFull = ScanBuffer(s.dir).bytes;
    // A preference changed while nothing can be written.
    auto flipped = FlipIncoming(*item);
    if (!flipped.ok()) {
      std::fprintf(stderr, "%s: %s\n", round.c_str(), flipped.error().Text().c_str());
      alive = g.proc().Running();
      break;
    }
    bool refused = Eventually(
        [&] { return Count(g.proc().Err(), "savePrefsLocked error") > errorsBefore; }, 10s);
    // Busy for a while on the full disk: more notification lines on the console.
    const size_t lines = Count(g.proc().Err(), "notifications: ");
    Eventually([&] { return Count(g.proc().Err(), "notifications: ") >= lines + 200; }, kPatience);
    FileCheck full = check(round + ", disk full, after the edit");
    bool kept = full.shieldsUp == before.shieldsUp;
    keptWhileFull += kept;
    std::printf("%s: filled %llu bytes (%llu free), buffer %zu -> %zu bytes; the edit's save %s; "
                "state file %s; program %s\n",
                round.c_str(), static_cast<unsigned long long>(filled),
                static_cast<unsigned long long>(FreeBytes(ConfDir(s.dir))), bufferFull,
                ScanBuffer(s.dir).bytes,
                refused ? "failed with its error logged" : "reported no error",
                kept ? "kept its earlier preferences" : "changed", g.proc().Running() ? "running" : "ENDED");
    if (!g.proc().Running()) {
      alive = 0;
      break;
    }
    // Space returns.
    ::unlink(filler.c_str());
    logd->srv->ClearFaults();
    const uint64_t seqFull = std::max<uint64_t>(full.maxSeq, [&] {
      uint64_t m = 0;
      for (const Received& e : ReceivedEntries(*logd, privateID))
        if (e.entry.logtail) m = std::max(m, e.entry.logtail->proc_seq);
      return m;
    }());
    auto again = FlipIncoming(*item);
    if (!again.ok()) {
      std::fprintf(stderr, "%s: %s\n", round.c_str(), again.error().Text().c_str());
      alive = g.proc().Running();
      break;
    }
    // The state file follows the menu again.
    bool wrote = Eventually(
        [&] {
          auto c = CheckFiles(s.dir, round + " (polling)");
          return c.shieldsUp && *c.shieldsUp == !*again;
        },
        kPatience);
    saved += wrote;
    // Lines logged after the space returned arrive.
    bool arrived = Eventually(
        [&] {
          for (const Received& e : ReceivedEntries(*logd, privateID)) {
            if (e.entry.logtail && e.entry.logtail->proc_seq > seqFull &&
                e.entry.text.starts_with("update prefs pretty"))
              return true;
          }
          return false;
        },
        kPatience);
    resumed += arrived;
    check(round + ", space back");
    std::printf("%s: space back: preferences saved %s, logging %s\n", round.c_str(),
                wrote ? "yes" : "NO", arrived ? "resumed" : "did NOT resume");
    if (!g.proc().Running()) {
      alive = 0;
      break;
    }
  }
  {
    std::string err = g.proc().Err();
    size_t at = err.find("editPrefs savePrefsLocked error");
    if (at != std::string::npos)
      std::printf("the program logged: %s\n", err.substr(at, err.find('\n', at) - at).c_str());
  }
  Figures end = ReadFigures(g.proc().pid());
  PrintFigures("at the end", end);
  alive = alive && g.proc().Running();
  // Stopped while the disk is full: its last lines cannot be stored either.
  if (mnt.mounted) {
    logd->srv->FailNext(500, 1 << 30);
    Fill(filler);
  }
  g.proc().Signal(SIGTERM);
  auto status = g.proc().Wait(kPatience);
  check("after the program's exit on a full disk");
  ::unlink(filler.c_str());
  // What the program lost while the disk was full: lines it numbered but
  // never stored (gaps in its numbers; what the buffer still holds counts
  // as stored).
  std::set<uint64_t> seqs;
  for (const Received& e : ReceivedEntries(*logd, privateID))
    if (e.entry.logtail) seqs.insert(e.entry.logtail->proc_seq);
  for (auto [proc, seq] : ScanBuffer(s.dir).ids) seqs.insert(seq);
  uint64_t missing = seqs.empty() ? 0 : *seqs.rbegin() - seqs.size();
  std::printf("%d rounds in %.0f s; the program ended with status %d; %llu lines refused by the full "
              "disk (numbered, never stored)\n",
              run.rounds, Since(t0), status ? *status : -2, static_cast<unsigned long long>(missing));
  bool met = true;
  met &= Goal("full_disk_damaged_files", damaged, "<=", 0);
  met &= Goal("full_disk_program_alive", alive, ">=", 1);
  met &= Goal("full_disk_temporary_files_left", leftovers, "<=", 0);
  // Under a file-size limit the small state file still fits: its write does not fail.
  if (mnt.mounted) met &= Goal("full_disk_state_file_kept_while_full", keptWhileFull, ">=", run.rounds);
  met &= Goal("full_disk_state_saved_after_space_returned", saved, ">=", run.rounds);
  met &= Goal("full_disk_logging_resumed", resumed, ">=", run.rounds);
  return met ? 0 : 1;
}

}  // namespace lm::cmd::larkmesh_gui
