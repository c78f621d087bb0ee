#include "cmd/larkmesh-gui/debug_listener.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <httplib.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/base.h"

namespace lm::cmd::larkmesh_gui {

namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// A file that cannot be opened gives an empty string, which the callers treat as absent.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Index() {
  return R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
<a href="cmdline">cmdline</a>: the command line of this process<br>
<a href="heap">heap</a>: memory allocator statistics and process memory figures<br>
<a href="threads">threads</a>: the threads of this process and their states<br>
<a href="symbol">symbol</a>: looks up program counters (POST "0x..+0x..")<br>
<a href="profile">profile</a>: CPU profile (not available in this build)<br>
<a href="trace">trace</a>: execution trace (not available in this build)<br>
</body>
</html>
)";
}

std::string Heap() {
  struct mallinfo2 mi = ::mallinfo2();
  std::string out = "# allocator (malloc) statistics\n";
  out += base::Sprintf("arena: %d\n", mi.arena);
  out += base::Sprintf("mmapped: %d\n", mi.hblkhd);
  out += base::Sprintf("in_use: %d\n", mi.uordblks);
  out += base::Sprintf("free: %d\n", mi.fordblks);
  out += base::Sprintf("releasable: %d\n", mi.keepcost);
  rusage ru{};
  // On Linux ru_maxrss counts kibibytes, so 1500 becomes 1536000 bytes.
  if (::getrusage(RUSAGE_SELF, &ru) == 0)
    out += base::Sprintf("max_rss_bytes: %d\n", int64_t(ru.ru_maxrss) * 1024);
  out += "\n# /proc/self/status\n";
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind(x, 0) == 0 is a starts-with test, keeping lines such as VmRSS, RssAnon and Threads.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

std::string Threads() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return "threads: cannot read /proc/self/task\n";
  int n = 0;
  std::string rows;
  while (dirent* e = ::readdir(d)) {
    // Only numeric entries are thread ids; this skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm = ReadFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadFile(dir + "/stat");
    // The state is the field after the parenthesised name.
    char state = '?';
    // The last ')' is used because the thread name may itself contain one: in "12 (a) b) S 1", the
    // character two places after the last ')' is 'S'.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
    rows += base::Sprintf("%s %c %s\n", e->d_name, state, comm);
    n++;
  }
  ::closedir(d);
  return base::Sprintf("threads: %d\n# tid state name\n", n) + rows;
}

// Resolves "0x1+0x2" program counters to symbol names.
std::string Symbols(const std::string& body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t plus = body.find('+', i);
    std::string word = body.substr(i, plus == std::string::npos ? std::string::npos : plus - i);
    // Splitting at '+' turns "0x1+0x2" into "0x1" and "0x2"; an empty piece from "++" or a
    // trailing '+' is skipped below.
    i = plus == std::string::npos ? body.size() : plus + 1;
    char* end = nullptr;
    // Base 0 reads a "0x" prefix as hexadecimal.
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || end == word.c_str()) continue;
    Dl_info info{};
    // A counter that dladdr cannot name gives no line at all.
    if (::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
      int st = 0;
      // The demangled name is a malloc'd buffer freed through std::free; when status is not 0 the
      // raw name is printed instead.
      std::unique_ptr<char, void (*)(void*)> dem(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &st), std::free);
      out += base::Sprintf("%#x %s\n", pc, st == 0 && dem ? dem.get() : info.dli_sname);
    }
  }
  return out;
}

}  // namespace

DebugResponse ServeDebug(const std::string& method, const std::string& path,
                         const std::string& body) {
  DebugResponse r;
  if (path.rfind(kPrefix, 0) != 0) {
    r.status = 404;
    r.body = "404 page not found\n";
    return r;
  }
  // "/debug/pprof/heap" gives "heap"; the bare prefix gives "", which is the index page.
  std::string name = path.substr(kPrefix.size());
  if (name.empty()) {
    r.content_type = "text/html; charset=utf-8";
    r.body = Index();
  } else if (name == "cmdline") {
    std::string cmd = ReadFile("/proc/self/cmdline");
    // The kernel ends the last argument with a NUL too; dropping it leaves NULs only between
    // arguments.
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    r.body = cmd;  // arguments separated by NUL bytes
  } else if (name == "symbol") {
    // Lookups need POST; a GET gets only a fixed line.
    r.body = method == "POST" ? Symbols(body) : "num_symbols: 1\n";
  } else if (name == "profile" || name == "trace") {
    r.status = 501;
    r.body = base::Sprintf("%s: not available in this build; see heap and threads\n", name);
  } else if (name == "heap") {
    r.body = Heap();
  } else if (name == "threads") {
    r.body = Threads();
  } else {
    r.status = 404;
    r.body = "Unknown profile\n";
  }
  return r;
}

DebugListener::DebugListener(int port, std::function<void(const std::string&)> report)
    : srv_(std::make_unique<httplib::Server>()), report_(std::move(report)) {
  // One worker: requests are few and short, and a connection serves one
  // request, so a client that keeps its connection cannot hold the worker.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(1); };
  srv_->set_keep_alive_max_count(1);
  // The library's default adds SO_REUSEPORT, with which a second process
  // would share the port unnoticed; the port is this process's alone.
  srv_->set_socket_options([](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto handle = [](const httplib::Request& req, httplib::Response& res) {
    DebugResponse r = ServeDebug(req.method, req.path, req.body);
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  };
  // The catch-all patterns send paths outside the prefix to ServeDebug as well, which answers them
  // with 404.
  srv_->Get(R"(/.*)", handle);
  srv_->Post(R"(/.*)", handle);
  // errno is cleared so that a failed bind which set no errno is reported as EADDRINUSE.
  errno = 0;
  int bound = port == 0 ? srv_->bind_to_any_port("127.0.0.1")
                        : (srv_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    int e = errno ? errno : EADDRINUSE;
    if (report_) {
      report_(
          base::Error::FromErrno(e, base::Sprintf("listen tcp 127.0.0.1:%d: bind", port)).Text());
    }
    // With ended_ set and no thread started, the destructor returns at once.
    ended_ = true;
    return;
  }
  port_ = bound;
  thread_ = std::thread([this] {
    base::SetThreadName("lm-debug");
    bool ok = srv_->listen_after_bind();
    // exchange returns true only when the destructor has already set the flag, so its own stop is
    // not reported.
    bool stopped = ended_.exchange(true);  // set by the destructor's stop
    if (!ok && !stopped && report_) {
      report_(base::Sprintf("debug listener on 127.0.0.1:%d stopped", port_));
    }
  });
}

DebugListener::~DebugListener() {
  // There is no thread when binding failed.
  if (!thread_.joinable()) return;
  // A stop before the accept loop runs would be lost: wait until it runs (or
  // has ended by itself).
  while (!srv_->is_running() && !ended_.load()) std::this_thread::yield();
  // This is set before stop so the thread sees the stop as requested.
  ended_ = true;
  srv_->stop();
  thread_.join();
}

std::unique_ptr<DebugListener> StartDebugListener(int port,
                                                  std::function<void(const std::string&)> report) {
  return std::make_unique<DebugListener>(port, std::move(report));
}

}  // namespace lm::cmd::larkmesh_gui
