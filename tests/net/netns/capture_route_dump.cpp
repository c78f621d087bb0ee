// Writes the kernel's route dump, as the program reads it, to standard output.
// testdata/capture.sh runs it in throw-away network namespaces to make the
// route-dump fixtures.
#include <unistd.h>

#include <cstdio>

#include "net/netns/netns.h"

int main() {
  auto dump = lm::net::netns::FetchRouteDump();
  if (!dump.ok()) {
    std::fprintf(stderr, "%s\n", dump.error().Text().c_str());
    return 1;
  }
  return ::write(1, dump->data(), dump->size()) == static_cast<ssize_t>(dump->size()) ? 0 : 1;
}
