// The log policy: wires this process's logging once at start-up. It loads or
// creates the installation's log identity ("<command>.log.conf" in the log
// directory), opens the disk buffer beside it, builds the upload transport
// and the uploader, and points the process-wide line logger at the uploader
// through the keyword filter. A console copy of every line goes to standard
// error.
//
//   auto policy = logpolicy::New(buildcfg::kLogCollection);
//   ...
//   policy->Shutdown(ctx);   // at exit, with a 1 s deadline
//
// Threads: New runs once, on the main thread, before other components log.
// The policy itself starts no thread; the uploader owns its one upload thread
// (joined by Shutdown), and each upload's dial runs on that thread. After New
// the line logger, the keyword filter and the uploader may be used from any
// thread. Destroying the policy first points the line logger back at standard
// error, so that lines logged afterwards are not lost in a freed uploader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "logtail/filch/filch.h"
#include "logtail/logtail.h"
#include "net/tlsdial/tlsdial.h"
#include "safesocket/safesocket.h"
#include "types/logger/logger.h"

namespace lm::logpolicy {

namespace tlsdial = net::tlsdial;

// ---- the log identity ----

// The persistent log identity of this installation. PrivateID is a secret: it
// is written only to the identity file and used only in the upload URL.
struct Config {
  std::string Collection;
  logtail::PrivateID PrivateID;
  logtail::PublicID PublicID;

  static constexpr auto JsonFields() {
    using base::JsonMember;
    return std::tuple{JsonMember("Collection", &Config::Collection),
                      JsonMember("PrivateID", &Config::PrivateID),
                      JsonMember("PublicID", &Config::PublicID)};
  }

  // Writes the identity file: the JSON object with one member per line,
  // indented by a tab, no final newline; mode 0600, replaced atomically, its
  // directory created with mode 0750 when missing. PublicID is recomputed
  // from PrivateID first.
  base::Error Save(const std::string& path);
};

// The identity file's bytes (the format Save writes).
std::string ToJSON(const Config& cfg);

// A fresh identity for collection. A failing random source ends the process
// ("logtail.NewPrivateID should never fail").
Config NewConfig(std::string_view collection);

// Reads and decodes an identity file.
base::Result<Config> ConfigFromFile(const std::string& path);
base::Result<Config> ConfigFromBytes(std::string_view data);

// Checks a loaded identity (null: none was loaded) against the collection it
// must belong to. First failure wins: "config is nil", "config collection %q
// does not match %q", "config has zero PrivateID", "config PrivateID does not
// match PublicID".
base::Error Validate(const Config* cfg, std::string_view collection);

// ---- the keyword filter ----

// Rewrites in with the replacement table: left to right, at each position the
// first-listed search string that starts there is replaced and scanning goes
// on after it (replacement texts are never scanned). Case-sensitive. Returns
// false, leaving out alone, when nothing was replaced.
bool ReplaceKeywords(std::string_view in, std::string& out);
std::string ReplaceKeywords(std::string_view in);

// A writer that filters every line through ReplaceKeywords before handing it
// on, and returns what the wrapped writer returns.
class ReplaceKeywordWrapper {
 public:
  using Writer = std::function<base::Error(std::string_view line, size_t* n)>;
  explicit ReplaceKeywordWrapper(Writer w) : w_(std::move(w)) {}
  base::Error Write(std::string_view line, size_t* n = nullptr);

 private:
  Writer w_;
};

// ---- the console ----

// The console line logger's header flags: microsecond date and time with
// LM_DEBUG_LOG_TIME, else date and time when standard error is not a
// terminal, else none.
int ConsoleFlags(bool debugLogTime, bool stderrIsTerminal);

// ---- the upload transport ----

// The dial procedure of uploads, for each new connection:
//  1. a direct dial (30 s limit, 30 s keep-alive, socket control and SOCKS
//     proxy of netns, system resolver);
//  2. when that fails, for a TCP network and an executable named
//     "larkmesh-gui": the local daemon's CONNECT tunnel (sandboxed route,
//     port 48913; its exchange limited to 30 s), its failures logged as
//     "logtail: CONNECT response error from larkmesh: %v";
//  3. "logtail: dial %q failed: %v (in %v), trying bootstrap..." and a dial
//     through a fresh DNS cache (system resolver, last good answer, bootstrap
//     lookup through the relays) racing the addresses; "logtail: bootstrap
//     dial succeeded" when it connects.
// Every step ends when the dial's context ends. Log lines go to logf. The
// hooks replace the pieces for tests.
struct DialHooks {
  std::function<base::Result<safesocket::ConnPtr>(const base::Context&, std::string_view network,
                                                  std::string_view address)>
      direct;  // empty: netns::FromDialer with the limits above
  std::function<base::Result<safesocket::ConnPtr>(const base::Context&)>
      daemon;                                   // empty: safesocket::Connect
  std::function<std::string()> executablePath;  // empty: version::executablePath
  std::function<base::Result<safesocket::ConnPtr>(const base::Context&, std::string_view network,
                                                  std::string_view address)>
      bootstrap;  // empty: the DNS cache's racing dialer as above
  base::Duration tunnelLimit = std::chrono::seconds(30);  // of the tunnel's exchange
};
tlsdial::DialFunc NewDialFunc(types::logger::Logf logf, DialHooks hooks = {});

// Dials one connection through the daemon's upload tunnel on conn: sends
// "CONNECT <address> HTTP/1.0" and reads the answer's head. Status 200: the
// connection now leads to address. Otherwise the error is the status line's
// code and reason ("403 Forbidden"), or the read error. When ctx ends first,
// conn is closed (waking the read) and the error is the context's.
base::Error ConnectThroughDaemon(const base::Context& ctx, safesocket::Conn& conn,
                                 std::string_view address);

// The HTTP client of uploads for host (its TLS check): the dial procedure
// above, HTTP/2 unless LM_DEBUG_FORCE_H1_LOGS, at most 2 idle connections, no
// automatic accept-encoding.
std::shared_ptr<logtail::HTTPClient> NewLogtailTransport(std::string_view host,
                                                         types::logger::Logf logf = {});

// The host part (with its port, if any) of an LM_LOG_TARGET value; an error
// when it is not an http or https URL with a host.
base::Result<std::string> LogTargetHost(std::string_view target);

// ---- the policy ----

class Policy {
 public:
  ~Policy();
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Logs "flushing log." and shuts the uploader down (lines that are not sent
  // by then stay in the disk buffer for the next run).
  base::Error Shutdown(const base::Context& ctx);

  logtail::Logger* Logtail() const { return logtail_.get(); }
  const logtail::PublicID& PublicID() const { return publicID_; }

 private:
  friend std::unique_ptr<Policy> New(std::string_view collection);
  Policy() = default;

  std::shared_ptr<logtail::filch::Filch> filch_;
  std::unique_ptr<logtail::Logger> logtail_;
  std::shared_ptr<ReplaceKeywordWrapper> filter_;
  int consoleFd_ = -1;  // our own copy of the console's descriptor
  logtail::PublicID publicID_;
};

// Creates the policy for a collection (see the top of this file). Never fails:
// problems are logged once the uploader runs and worked around.
std::unique_ptr<Policy> New(std::string_view collection);

}  // namespace lm::logpolicy
