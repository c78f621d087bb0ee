// A child for the RPC transport tests. Modes (first argument):
//   exit        exits at once with status 0
//   ignore-int  ignores the interrupt signal, says so on standard error and sleeps
//   stderr      writes a line to standard error, then waits for its input to end
//   call        calls svc.Echo and svc.Fail and writes the outcomes to standard error
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "childrpc/childrpc.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") return 0;
  if (mode == "ignore-int") {
    ::signal(SIGINT, SIG_IGN);
    std::fputs("ignoring interrupts\n", stderr);
    std::fflush(stderr);
    for (;;) ::pause();
  }
  if (mode == "stderr") {
    std::fputs("child says hello on stderr\n", stderr);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "call") {
    auto client = lm::childrpc::NewConsumerCodec();
    auto echo = client->CallRaw("svc.Echo", R"({"x":1})");
    std::fprintf(stderr, "echo=%s\n", echo.ok() ? echo->c_str() : echo.error().Text().c_str());
    auto fail = client->CallRaw("svc.Fail", "{}");
    std::fprintf(stderr, "fail=%s\n", fail.ok() ? fail->c_str() : fail.error().Text().c_str());
    client->Close();
    return 0;
  }
  return 2;
}
