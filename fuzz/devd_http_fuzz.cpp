// devd's reading of HTTP requests on its accepted connections: the bytes go
// through a socket pair, as they would from a client.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cmd/larkmesh-devd/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lm::cmd::larkmesh_devd;
  // Larger inputs would fill the socket buffer; the header limit is 64 KiB anyway.
  if (size > 100 * 1024) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 256 * 1024;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  auto writer = std::make_shared<lm::safesocket::Conn>(sv[0]);
  auto reader = std::make_shared<lm::safesocket::Conn>(sv[1]);
  (void)writer->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  writer->Close();
  BufReader r(reader);
  for (int i = 0; i < 4; i++) {
    auto req = ReadHttpRequest(r);
    if (!req.ok()) break;
    (void)req->Path();
    (void)ParseBasicAuth(req->Header("Authorization"));
  }
  return 0;
}
