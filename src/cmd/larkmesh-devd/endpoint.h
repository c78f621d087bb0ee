// Listening sockets and the same-user proof files of the sandboxed variant.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "safesocket/safesocket.h"
#include "types/logger/logger.h"

namespace lm::cmd::larkmesh_devd {

// A listening stream socket: a Unix-domain socket file or a loopback TCP port.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serves the Unix socket at path with the given file mode. A stale socket
  // file (nobody accepting on it) is replaced; a live one, or a file that is
  // not a socket, is an error.
  static base::Result<std::unique_ptr<Listener>> Unix(const std::string& path, uint32_t mode);
  // Serves 127.0.0.1:port (0: a free port).
  static base::Result<std::unique_ptr<Listener>> LoopbackTCP(int port);

  // The next connection; base::ErrClosed once Close has been called.
  base::Result<safesocket::ConnPtr> Accept();
  // Wakes a blocked Accept and refuses new connections; removes the socket
  // file this listener made (if it is still that file). Safe to repeat.
  void Close();

  int port() const { return port_; }
  const std::string& path() const { return path_; }

 private:
  Listener(int fd, std::string path, int port) : fd_(fd), path_(std::move(path)), port_(port) {}

  int fd_;
  std::string path_;  // Unix socket file ("" for TCP)
  int port_ = 0;      // TCP port (0 for Unix)
  dev_t dev_ = 0;     // the socket file made, to remove only that one
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
};

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string RandomToken();

// Whether a and b are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The files through which clients find the sandboxed variant's port and token:
//   proof dir:  an empty file named sameuserproof-<port>-<token>
//   system dir: the link ipnport -> "<port>" and the file sameuserproof-<port>
//               holding the token
// Files are created with mode 0600 and removed by Remove (or the destructor).
class ProofFiles {
 public:
  ProofFiles() = default;
  ~ProofFiles() { Remove(); }
  ProofFiles(const ProofFiles&) = delete;
  ProofFiles& operator=(const ProofFiles&) = delete;

  // Writes the files for the directories that are not empty. Earlier
  // sameuserproof-* files in the proof dir (left by a daemon that did not end
  // cleanly) are removed first, since clients take the first one they list.
  base::Error Write(const std::string& proof_dir, const std::string& system_dir, int port,
                    const std::string& token, const types::logger::Logf& logf);
  void Remove();

 private:
  std::vector<std::string> made_;
};

}  // namespace lm::cmd::larkmesh_devd
