// The diagnostic listener every process of the program runs on the loopback
// interface: run-time diagnostics under /debug/pprof/ and nothing else.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace lm::cmd::larkmesh_gui {

// The listener on 127.0.0.1:port. Threads: kDebugListenerThreads while it
// serves (one accepts, one serves the connections one at a time, each closed
// after one request), none once it has failed or stopped. Nothing wakes while
// no request comes. The destructor stops it and joins its threads.
inline constexpr int kDebugListenerThreads = 2;

class DebugListener {
 public:
  DebugListener(int port, std::function<void(const std::string&)> report);
  ~DebugListener();
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;

  // The port it serves on (for port 0: the one picked); 0 when it failed.
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::function<void(const std::string&)> report_;
  int port_ = 0;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Starts serving on 127.0.0.1:port in a background thread, for as long as the
// returned listener lives. When the listener cannot be opened or stops by
// itself, report is called once with the error text; the process carries on.
std::unique_ptr<DebugListener> StartDebugListener(int port,
                                                  std::function<void(const std::string&)> report);

// The diagnostic handler itself, for tests: method, path and body in; status,
// content type and body out.
struct DebugResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
DebugResponse ServeDebug(const std::string& method, const std::string& path,
                         const std::string& body);

}  // namespace lm::cmd::larkmesh_gui
