// The byte stream to the local daemon: its Unix-domain socket, or the
// sandboxed daemon's loopback TCP port admitted with a same-user token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace lm::safesocket {

// The daemon's socket path: the knob LM_DAEMON_SOCKET when set, else
// "/var/run/larkmesh.socket".
std::string DefaultSocketPath();
inline constexpr uint16_t kDefaultTCPPort = 48913;

// A connected stream socket. Shared between a reader and writers: Close may be
// called from any thread and wakes a blocked Read, which then reports
// base::ErrClosed. The descriptor itself is released when the last owner goes.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to buf.size() bytes; 0 bytes means end of stream (reported as
  // base::ErrEOF).
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Reads exactly buf.size() bytes: ErrEOF when the stream ends before the
  // first byte, ErrUnexpectedEOF when it ends part-way.
  base::Error ReadFull(std::span<uint8_t> buf);
  // Writes all of data (or fails); returns the number of bytes written.
  base::Result<size_t> Write(std::span<const uint8_t> data);
  base::Result<size_t> Write(std::string_view data) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Shuts the connection down in both directions; later reads and writes fail
  // with base::ErrClosed. Safe to call more than once, from any thread.
  void Close();
  bool closed() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
};
using ConnPtr = std::shared_ptr<Conn>;

// How to reach the daemon (see the callers' values in the backend connection,
// the local API client and the log upload tunnel).
struct ConnectionStrategy {
  std::string path;   // Unix-domain socket path
  uint16_t port = 0;  // only takes part in the "sandboxed route alone" test
  bool fallback = false;
};

// Opens a stream to the daemon. While this process is still starting, failed
// attempts are retried every 250 ms.
base::Result<ConnPtr> Connect(const ConnectionStrategy& s);
// The same, retrying only while ctx lives: when it ends between attempts, its
// error.
base::Result<ConnPtr> Connect(const base::Context& ctx, const ConnectionStrategy& s);

struct PortAndToken {
  int port = 0;
  std::string token;
  // The token is a secret: the text form never shows it.
  std::string String() const { return base::Sprintf("port %d, token <redacted>", port); }
};

// Finds the sandboxed daemon's loopback port and same-user token.
base::Result<PortAndToken> LocalTCPPortAndToken();

// Opens a TCP connection to "localhost:<port>".
base::Result<ConnPtr> DialLocalhost(int port);

// ---- pieces exposed for tests ----
namespace testing {

// Replaces the still-starting test (a running process named like the product)
// and the process start time; pass nullptr / a default time point to restore.
void SetStillStartingTest(std::function<bool()> fn);
void SetProcessStart(std::chrono::steady_clock::time_point t);
// Replaces the system location ("/Library/Larkmesh"); empty restores it.
void SetSystemDir(std::string dir);
// Replaces the list-open-files command line (argv); empty restores it.
void SetLsofCommand(std::vector<std::string> argv);
// Resets the once-only superuser warning.
void ResetRootWarning();

}  // namespace testing

// Parsers behind LocalTCPPortAndToken: found, or an error, or (neither) no match.
struct LookupResult {
  bool found = false;
  PortAndToken pt;
  base::Error err;
};
// One lsof field-output text.
LookupResult ParseLsofOutput(std::string_view output);
// One shared-directory entry name.
LookupResult ParseSameUserProofName(std::string_view name);
// Whether the still-starting test finds a process whose executable name
// starts with "larkmesh" (case-insensitive), given process names.
bool AnyLarkmeshProcess(const std::vector<std::string>& names);

}  // namespace lm::safesocket
