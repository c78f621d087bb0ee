// Synthetic network maps with realistic members, for benchmarks and tests.
#pragma once

#include <cstdint>

#include "types/netmap/netmap.h"

namespace lm::bench {

// A map with `peers` peers: host descriptions with services and network
// details, a few exit nodes and subnet routers, DNS settings, packet filter
// rules, an SSH policy, a relay map and user profiles. The same seed gives the
// same map.
types::netmap::NetworkMap SyntheticNetworkMap(int peers, uint64_t seed = 1);

}  // namespace lm::bench
