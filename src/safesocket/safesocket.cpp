/*
 * Finds and connects to the local daemon. It uses a Unix socket at a configured path or, for a
 * sandboxed daemon, a localhost TCP port plus a token learned from proof files, from lsof output
 * or from a system directory. Connect repeats ConnectOnce while StillStarting reports the process
 * as young, pausing 250 ms between tries and stopping when its context ends. The TCP route writes
 * the token and a newline, then requires the exact five-byte reply "#IPN\n". Hooks keeps the
 * process start time and the test overrides under one mutex.
 */
#include "safesocket/safesocket.h"

#include "envknob/envknob.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

extern char** environ;

namespace lm::safesocket {

base::Result<ConnPtr> DialUnix(const std::string& path);  // conn.cpp

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSandboxName = "ROVOrudovava";
constexpr std::string_view kProofPrefix = "sameuserproof-";
constexpr std::string_view kLsofMarker = ".larkmesh.ipn.macos/sameuserproof-";
constexpr std::string_view kDefaultSystemDir = "/Library/Larkmesh";

struct Hooks {
  std::mutex mu;
  // The process start time, used by StillStarting's window.
  Clock::time_point start = Clock::now();  // the process start, for the still-starting rule
  std::function<bool()> still_starting_test;
  std::string system_dir;
  std::vector<std::string> lsof_argv;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
// Taken when the process initialises this file.
[[maybe_unused]] const bool kStartTaken = (hooks(), true);

// This makes the running-as-root warning print at most once per process.
std::atomic<bool> g_root_warned{false};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Go's strconv.Atoi, with its error text.
base::Result<int> Atoi(std::string_view s) {
  // Only an optional sign followed by decimal digits is accepted. Empty input, a lone sign, spaces
  // and any other character are syntax errors. For example, "+42" gives 42, "-7" gives -7 and "4a"
  // gives a syntax error. The value is checked against int's maximum after each digit, so the
  // int64 never overflows.
  auto syntax = [&] { return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", s); };
  if (s.empty()) return syntax();
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return syntax();
  }
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return syntax();
    v = v * 10 + (s[i] - '0');
    // Beyond int the value cannot be held: an error, never a wrapped number.
    if (v > std::numeric_limits<int>::max())
      return base::Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  return static_cast<int>(neg ? -v : v);
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::string SystemDir() {
  std::lock_guard lock(hooks().mu);
  return hooks().system_dir.empty() ? std::string(kDefaultSystemDir) : hooks().system_dir;
}

base::Result<PortAndToken> SystemLocationLookup() {
  std::string dir = SystemDir();
  std::string link = dir + "/ipnport";
  char buf[256];
  // One byte of the buffer is kept in reserve. The link's target must be the port number, for
  // example "41112" gives port 41112 and the file "<dir>/sameuserproof-41112".
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::Error::FromErrno(errno, "readlink", link);
  std::string target(buf, static_cast<size_t>(n));
  auto port = Atoi(target);
  if (!port.ok()) return port.error();
  std::string file = dir + "/" + std::string(kProofPrefix) + target;
  std::ifstream in(file, std::ios::binary);
  // A failed open may leave errno at 0, so ENOENT is reported then.
  if (!in) return base::Error::FromErrno(errno ? errno : ENOENT, "open", file);
  std::stringstream ss;
  ss << in.rdbuf();
  // Surrounding whitespace, such as a trailing newline, is not part of the token, and an empty
  // token is an error.
  std::string token = TrimSpace(ss.str());
  if (token.empty()) return base::Error("empty auth token in sameuserproof file");
  return PortAndToken{*port, token};
}

std::vector<std::string> LsofArgv() {
  {
    std::lock_guard lock(hooks().mu);
    // A non-empty override replaces the whole command.
    if (!hooks().lsof_argv.empty()) return hooks().lsof_argv;
  }
  // -n skips name lookups, -a ANDs the -u user filter with the -c command filter, and -F gives
  // field output that ParseLsofOutput scans.
  return {"lsof", "-n", "-a", "-u" + std::to_string(::getuid()), "-c", std::string(kSandboxName),
          "-F"};
}

// Runs argv (no shell) and returns its standard output; a start failure or a
// non-zero exit is an error.
base::Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  int pipefd[2];
  // dup2 clears close-on-exec on the child's stdout, so only that copy of the pipe survives into
  // the child.
  if (::pipe2(pipefd, O_CLOEXEC) < 0) return base::Error::FromErrno(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    // posix_spawnp returns its error number instead of setting errno.
    return base::Error::FromErrno(rc, "exec: " + base::Quote(argv[0]));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: %d", WTERMSIG(status));
  return out;
}

std::vector<std::string> ProcessNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc");
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    // Only numeric entries under /proc are processes, and their comm file holds the short command
    // name.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (in && std::getline(in, name)) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

bool StillStarting() {
  Clock::time_point start;
  std::function<bool()> test;
  {
    std::lock_guard lock(hooks().mu);
    start = hooks().start;
    test = hooks().still_starting_test;
  }
  auto age = Clock::now() - start;
  // A process younger than 2 s is always still starting, and one older than 5 s never is. In
  // between, it counts as starting only while the test hook says so or some process name matches.
  // For example, at 3 s with no match, Connect returns its first error.
  if (age < std::chrono::seconds(2)) return true;
  if (age > std::chrono::seconds(5)) return false;
  return test ? test() : AnyLarkmeshProcess(ProcessNames());
}

base::Result<ConnPtr> Sandboxed() {
  auto pt = LocalTCPPortAndToken();
  if (!pt.ok()) return base::Errorf("failed to find local Larkmesh daemon: %w", pt.error());
  auto c = DialLocalhost(pt->port);
  if (!c.ok()) return base::Errorf("error dialing %s: %w", kSandboxName, c.error());
  ConnPtr conn = *c;
  auto w = conn->Write(pt->token + "\n");
  if (!w.ok()) {
    conn->Close();
    return base::Errorf("error writing auth token: %w", w.error());
  }
  // Exactly five bytes are read, however they arrive, and they must equal the expected reply.
  uint8_t reply[5];
  if (auto err = conn->ReadFull(reply)) {
    conn->Close();
    return base::Errorf("error reading from %s post-auth: %w", kSandboxName, err);
  }
  if (std::string_view(reinterpret_cast<char*>(reply), 5) != "#IPN\n") {
    conn->Close();
    return base::Errorf("invalid response reading from %s post-auth", kSandboxName);
  }
  return conn;
}

base::Result<ConnPtr> ConnectOnce(const ConnectionStrategy& s) {
  // With fallback on and neither a path nor a port, the TCP route is used directly. Otherwise the
  // Unix socket comes first, and the TCP route only when fallback is on and that failed, with both
  // errors in the message.
  if (s.fallback && s.path.empty() && s.port == 0) return Sandboxed();
  auto c = DialUnix(s.path);
  if (c.ok() || !s.fallback) return c;
  auto t = Sandboxed();
  if (t.ok()) return t;
  return base::Errorf(
      "safesocket: failed to connect to %v: %v; failed to connect to Larkmesh %s: %v", s.path,
      c.error(), kSandboxName, t.error());
}

}  // namespace

std::string DefaultSocketPath() {
  std::string knob = envknob::String("LM_DAEMON_SOCKET");
  return knob.empty() ? "/var/run/larkmesh.socket" : knob;
}

base::Result<ConnPtr> Connect(const ConnectionStrategy& s) {
  return Connect(base::Background(), s);
}

base::Result<ConnPtr> Connect(const base::Context& ctx, const ConnectionStrategy& s) {
  for (;;) {
    auto r = ConnectOnce(s);
    if (r.ok() || !StillStarting()) return r;
    auto [pause, endPause] = base::WithTimeout(ctx, std::chrono::milliseconds(250));
    (void)pause.Done().Recv(base::Background());
    endPause();
    if (base::Error err = ctx.Err()) return err;
  }
}

bool AnyLarkmeshProcess(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // The first eight characters are compared without regard to case, so a longer name with that
    // prefix also matches.
    if (n.size() >= 8 && ::strncasecmp(n.c_str(), "larkmesh", 8) == 0) return true;
  }
  return false;
}

LookupResult ParseSameUserProofName(std::string_view name) {
  LookupResult r;
  if (name.size() <= 13 || name.substr(0, kProofPrefix.size()) != kProofPrefix) return r;
  // Split at "-" into at most three pieces; the third keeps further dashes.
  size_t d1 = name.find('-');
  size_t d2 = name.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return r;
  auto port = Atoi(name.substr(d1 + 1, d2 - d1 - 1));
  // A name with a bad port is skipped rather than treated as an error.
  if (!port.ok()) return r;
  r.found = true;
  r.pt = PortAndToken{*port, std::string(name.substr(d2 + 1))};
  return r;
}

LookupResult ParseLsofOutput(std::string_view output) {
  LookupResult r;
  size_t pos = 0;
  // pos moves one past the end after the last line, which may lack a newline, and that ends the
  // loop.
  while (pos <= output.size()) {
    size_t eol = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? output.size() + 1 : eol + 1;
    // The marker can appear anywhere in a line, after lsof's field letter and path. The port runs
    // up to the next dash and the token is everything after it.
    size_t at = line.find(kLsofMarker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kLsofMarker.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view port_text = rest.substr(0, dash);
    auto port = Atoi(port_text);
    // Unlike a proof file name, a bad port in lsof output stops the search with an error.
    if (!port.ok()) {
      r.err = base::Errorf("invalid port %q found in lsof", port_text);
      return r;
    }
    r.found = true;
    r.pt = PortAndToken{*port, std::string(rest.substr(dash + 1))};
    return r;
  }
  return r;
}

base::Result<PortAndToken> LocalTCPPortAndToken() {
  std::string shared = Getenv("LM_MACOS_CLI_SHARED_DIR");
  if (!shared.empty()) {
    // Under this HOME the system directory is tried first, and the shared directory only if that
    // fails.
    if (Getenv("HOME").find("/Containers/io.larkmesh.ipn.macsys/") != std::string::npos) {
      auto sys = SystemLocationLookup();
      if (sys.ok()) return sys;
    }
    DIR* d = ::opendir(shared.c_str());
    if (!d) return base::Error::FromErrno(errno, "open", shared);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    // The directory's order is the file system's; the first name in sorted
    // order is taken, so the same files always give the same answer.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      auto r = ParseSameUserProofName(n);
      if (r.found) return r.pt;
    }
    // A scan of the shared directory that finds no proof file warns at most once when the process
    // runs as root.
    if (::geteuid() == 0 && !g_root_warned.exchange(true)) {
      std::fputs(
          "Warning: The CLI is running as root from within a sandboxed binary. It cannot reach "
          "the local larkmesh, please try again as a regular user.\n",
          stderr);
    }
    return base::Errorf(
        "failed to find sandboxed sameuserproof-* file in LM_MACOS_CLI_SHARED_DIR %q", shared);
  }
  auto argv = LsofArgv();
  auto out = RunCapture(argv);
  if (!out.ok()) {
    // If lsof cannot be run or exits non-zero, the system directory is tried before the error
    // naming the command line is returned.
    auto sys = SystemLocationLookup();
    if (sys.ok()) return sys;
    std::string cmdline;
    for (const auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
    return base::Errorf("failed to run '%s' looking for %s: %w", cmdline, kSandboxName,
                        out.error());
  }
  auto r = ParseLsofOutput(*out);
  // A parse error wins over the system-directory fallback, which is used only when lsof ran but
  // found no marker.
  if (r.err) return r.err;
  if (r.found) return r.pt;
  auto sys = SystemLocationLookup();
  if (sys.ok()) return sys;
  return base::Error("no token found");
}

namespace testing {

// Each test override takes hooks().mu, so it can be called while a Connect is running.
void SetStillStartingTest(std::function<bool()> fn) {
  std::lock_guard lock(hooks().mu);
  hooks().still_starting_test = std::move(fn);
}
void SetProcessStart(Clock::time_point t) {
  std::lock_guard lock(hooks().mu);
  hooks().start = t;
}
void SetSystemDir(std::string dir) {
  std::lock_guard lock(hooks().mu);
  hooks().system_dir = std::move(dir);
}
void SetLsofCommand(std::vector<std::string> argv) {
  std::lock_guard lock(hooks().mu);
  hooks().lsof_argv = std::move(argv);
}
void ResetRootWarning() {
  // This lets a test see the root warning again.
  g_root_warned = false;
}

}  // namespace testing

}  // namespace lm::safesocket
