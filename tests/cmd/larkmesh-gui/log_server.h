// The log server inside a test program, for end-to-end runs of larkmesh-gui:
// HTTPS with an authority of its own, written to a file the program is told
// to trust. Threading: as larkmesh_logd::Server.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/larkmesh-logd/logd.h"

namespace lm::cmd::larkmesh_gui {

struct Logd {
  std::unique_ptr<larkmesh_logd::Server> srv;
  std::string caPath;  // dir/logd-ca.pem

  static base::Result<Logd> Start(const std::string& dir) {
    larkmesh_logd::Options o;
    o.logf = [](std::string_view) {};
    auto srv = larkmesh_logd::Server::Start(o);
    if (!srv.ok()) return srv.error();
    Logd l;
    l.srv = std::move(*srv);
    l.caPath = dir + "/logd-ca.pem";
    std::ofstream(l.caPath) << l.srv->CAPEM();
    return l;
  }
  // What the program needs to upload to it.
  std::vector<std::string> Env() const {
    return {"LM_LOG_TARGET=" + srv->BaseURL(), "SSL_CERT_FILE=" + caPath};
  }
};

// The program's configuration directory when its home is dir/home.
inline std::string ConfDir(const std::string& dir) {
  return dir + "/home/.config/LarkmeshGUI";
}

}  // namespace lm::cmd::larkmesh_gui
