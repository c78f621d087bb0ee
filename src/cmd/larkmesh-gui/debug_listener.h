// The diagnostic listener every process of the program runs on the loopback
// interface: run-time diagnostics under /debug/pprof/ and nothing else.
#pragma once

#include <functional>
#include <string>

namespace lm::cmd::larkmesh_gui {

// Starts serving on 127.0.0.1:port in a background thread for the life of the
// process. When the listener cannot be opened or stops, report is called once
// with the error text and the thread ends; the process carries on.
void StartDebugListener(int port, std::function<void(const std::string&)> report);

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
