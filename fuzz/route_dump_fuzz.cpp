// The route-dump parser on any bytes: never reads past the input, and what it
// parses the default-route rule accepts or refuses with an error.
#include <cstdint>

#include "net/netns/netns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto routes = lm::net::netns::ParseRouteDump(std::span(data, size));
  if (routes.ok()) (void)lm::net::netns::DefaultRouteIndexFromRoutes(*routes);
  return 0;
}
