/*
 * Gives the lite peer counters their text form and hands Status records to the base JSON codec.
 */
#include "ipn/ipnstate/ipnstate.h"

#include "base/fmt.h"
#include "base/json_read.h"

namespace lm::ipn::ipnstate {

std::string PeerStatusLite::String() const {
  return base::Sprintf("{%v %v %v %v}", TxBytes, RxBytes, LastHandshake, NodeKey);
}

// A null parser is passed to base::Unmarshal unchanged.
base::Error Unmarshal(std::string_view json, Status& out, base::JsonParser* parser) {
  return base::Unmarshal(json, out, parser);
}

base::Result<std::string> Marshal(const Status& st) {
  return base::Marshal(st);
}

}  // namespace lm::ipn::ipnstate
