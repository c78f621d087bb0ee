// Creating the policy: identity, disk buffer, transport, uploader, and the
// line logger pointed at them.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "buildcfg.h"
#include "envknob/envknob.h"
#include "logpolicy/logpolicy.h"
#include "version/version.h"

namespace lm::logpolicy {

using types::logger::LineLogger;
using types::logger::Std;

namespace {

// The process's arguments, from /proc/self/cmdline.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The compiler that built the program, with its version.
std::string ToolChain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "c++";
#endif
}

// Writes s to fd whole (short writes retried); errors are dropped: this is
// the console, there is nowhere else to report them.
void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int ConsoleFlags(bool debugLogTime, bool stderrIsTerminal) {
  if (debugLogTime) return LineLogger::kDate | LineLogger::kTime | LineLogger::kMicroseconds;
  if (!stderrIsTerminal) return LineLogger::kDate | LineLogger::kTime;
  return 0;
}

base::Result<std::string> LogTargetHost(std::string_view target) {
  auto bad = [&] { return base::Errorf("%q is not an http or https URL", target); };
  size_t colon = target.find("://");
  if (colon == std::string_view::npos) return bad();
  std::string scheme(target.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return bad();
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad();
  }
  std::string_view rest = target.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || authority.front() == ':') return bad();
  if (authority.front() == '[' && authority.find(']') == std::string_view::npos) return bad();
  return std::string(authority);
}

std::unique_ptr<Policy> New(std::string_view collection) {
  std::unique_ptr<Policy> p(new Policy);

  // 1. The console: standard error, with a time stamp as the knobs say.
  auto console = std::make_shared<LineLogger>(
      types::logger::FdWriter(STDERR_FILENO), "",
      ConsoleFlags(envknob::boolOr("LM_DEBUG_LOG_TIME", false), ::isatty(STDERR_FILENO) == 1));

  // 2. Notes of the steps below, logged once the uploader runs.
  std::string early;
  auto note = [&early](std::string_view format, auto&&... a) {
    early += base::Sprintf(format, a...);
    early += '\n';
  };

  // 3. Where the files go.
  const std::string dir = envknob::String("LM_LOGS_DIR");
  const std::string prefix = dir.empty() ? std::string() : dir + "/" + version::CmdName();
  const std::string confPath = prefix + ".log.conf";
  if (dir.empty()) note("logpolicy: LM_LOGS_DIR is not set; the log is kept in memory only");

  // 4, 5. The identity.
  std::optional<Config> cfg;
  if (!dir.empty()) {
    auto loaded = ConfigFromFile(confPath);
    if (loaded.ok()) {
      cfg = std::move(*loaded);
    } else {
      note("logpolicy.ConfigFromFile %v: %v", confPath, loaded.error());
    }
  }
  if (base::Error err = Validate(cfg ? &*cfg : nullptr, collection)) {
    if (!dir.empty()) note("logpolicy.Config.Validate for %v: %v", confPath, err);
    cfg = NewConfig(collection);
    if (!dir.empty()) {
      if (base::Error serr = cfg->Save(confPath)) {
        note("logpolicy.Config.Save for %v: %v", confPath, serr);
      }
    }
  }

  // 6, 7. The uploader's settings.
  logtail::Config conf;
  conf.Collection = cfg->Collection;
  conf.PrivateID = cfg->PrivateID;
  conf.HTTPC = NewLogtailTransport(buildcfg::kLogHost);
  conf.Stderr = [console](std::string_view chunk) { (void)console->Output(chunk); };
  conf.StderrLevel = 0;
  conf.NewZstdEncoder = logtail::NewZstdEncoder;
  if (collection == buildcfg::kLogCollection) {
    conf.MetricsDelta = [] { return std::string(); };  // no client metrics in this program
    conf.IncludeProcID = true;
    conf.IncludeProcSequence = true;
  }

  // 8. Another log server, for development and support.
  static envknob::OnceString logTarget("LM_LOG_TARGET");
  if (const std::string& target = logTarget.Get(); !target.empty()) {
    auto host = LogTargetHost(target);
    if (host.ok()) {
      Std().Println(
          "You have enabled a non-default log target. Doing without being told to by Larkmesh "
          "staff or your network administrator will make getting support difficult.");
      conf.BaseURL = target;
      conf.HTTPC = NewLogtailTransport(*host);
    } else {
      Std().Printf("logpolicy: LM_LOG_TARGET ignored: %v", host.error());
    }
  }

  // 9. The disk buffer.
  base::Error filchErr;
  if (!dir.empty()) {
    auto f = logtail::filch::Filch::New(
        prefix, {.ReplaceStderr = envknob::boolOr("LM_PLEASE_PANIC", false)});
    if (f.ok()) {
      p->filch_ = std::move(*f);
      conf.Buffer = p->filch_;
      if (int orig = p->filch_->OrigStderr(); orig >= 0) {
        // Standard error now leads into the buffer: the echo goes to the
        // real one, through a descriptor of our own.
        p->consoleFd_ = ::fcntl(orig, F_DUPFD_CLOEXEC, 3);
        int fd = p->consoleFd_;
        conf.Stderr = [fd](std::string_view chunk) { WriteFd(fd, chunk); };
      }
    } else {
      filchErr = f.error();
    }
  }

  // 10. The uploader, and the line logger pointed at it.
  p->logtail_ = logtail::NewLogger(std::move(conf));
  p->publicID_ = cfg->PrivateID.Public();
  logtail::Logger* logger = p->logtail_.get();
  p->filter_ = std::make_shared<ReplaceKeywordWrapper>(
      [logger](std::string_view line, size_t* n) { return logger->Write(line, n); });
  std::shared_ptr<ReplaceKeywordWrapper> filter = p->filter_;
  Std().SetFlags(0);
  Std().SetPrefix("");
  Std().SetOutput([filter](std::string_view line) { return filter->Write(line); });

  // 11. The start lines.
  Std().Printf("Program starting: v%v, %s: %q", version::Long(), ToolChain(), ProcessArgs());
  Std().Printf("LogID: %v", p->publicID_);
  if (filchErr) Std().Printf("filch failed: %v", filchErr);
  if (!early.empty()) (void)Std().Output(early);
  return p;
}

base::Error Policy::Shutdown(const base::Context& ctx) {
  if (!logtail_) return {};
  Std().Printf("flushing log.");
  return logtail_->Shutdown(ctx);
}

Policy::~Policy() {
  // Nobody writes into the uploader once the line logger has let go of it:
  // the logger writes under its own lock.
  Std().SetOutput(types::logger::FdWriter(STDERR_FILENO));
  Std().SetFlags(LineLogger::kStdFlags);
  logtail_.reset();
  if (filch_) (void)filch_->Close();
  filch_.reset();
  if (consoleFd_ >= 0) ::close(consoleFd_);
}

}  // namespace lm::logpolicy
