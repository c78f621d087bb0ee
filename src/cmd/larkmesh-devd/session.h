// One message-protocol client: reads its command frames and writes the
// notifications the backend queues for it.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "cmd/larkmesh-devd/backend.h"
#include "cmd/larkmesh-devd/http.h"

namespace lm::cmd::larkmesh_devd {

// Frames queued for one client before it counts as not reading.
inline constexpr size_t kClientQueue = 512;

class Session {
 public:
  Session(ClientID id, std::shared_ptr<BufReader> reader, Backend& backend, const Faults& faults,
          std::string version, types::logger::Logf logf);

  // Serves the client until it goes away, sends something that is not a
  // command, or its connection is closed; then closes the connection.
  void Run();

 private:
  struct Out {
    std::shared_ptr<const std::string> body;
    bool raw = false;  // body is written as it is, and the connection closed after it
  };
  void WriteLoop(base::Context ctx);
  void AfterStart();

  ClientID id_;
  std::shared_ptr<BufReader> reader_;
  safesocket::ConnPtr conn_;
  Backend& backend_;
  Faults faults_;
  std::string version_;
  types::logger::Logf logf_;
  base::Chan<Out> queue_;
};

}  // namespace lm::cmd::larkmesh_devd
