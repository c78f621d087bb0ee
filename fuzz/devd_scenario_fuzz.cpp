// Scenario files: decoding and checking, then building the network from a
// scenario that passed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/larkmesh-devd/devd.h"
#include "cmd/larkmesh-devd/world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lm::cmd::larkmesh_devd;
  std::string_view json(reinterpret_cast<const char*>(data), size);
  // Generated peers are checked by the unit tests; here they only slow things down.
  if (json.find("generate") != std::string_view::npos) return 0;
  auto s = ParseScenario(json);
  if (!s.ok()) return 0;
  World w = World::Build(*s, 1);
  auto prefs = lm::ipn::NewPrefs();
  SelfView self;
  self.prefs = &prefs;
  (void)w.NetMap(self);
  return 0;
}
