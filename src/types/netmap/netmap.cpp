/*
 * Thin wrappers that decode and encode a NetworkMap through the base library's generic JSON
 * Unmarshal and Marshal.
 */
#include "types/netmap/netmap.h"

#include "base/json_read.h"

namespace lm::types::netmap {

base::Error Unmarshal(std::string_view json, NetworkMap& out, base::JsonParser* parser) {
  return base::Unmarshal(json, out, parser);
}

base::Result<std::string> Marshal(const NetworkMap& nm) {
  return base::Marshal(nm);
}

}  // namespace lm::types::netmap
