// The window process's held state over any notification text: the snapshot
// is a JSON object, and folding it into a fresh state gives it back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_read.h"
#include "cmd/larkmesh-gui/held_state.h"

using lm::cmd::larkmesh_gui::heldState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  heldState held;
  // Two notifications: the input cut where its first byte says.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  held.fold(in.substr(0, cut));
  held.fold(in.substr(cut));
  std::string snap = held.snapshot();
  if (snap.empty()) return 0;
  bool object = false;
  lm::base::JsonParser parser;
  if (parser.Decode(snap, [&](lm::base::JsonDecoder&, lm::base::JsonValue root) {
        object = root.IsObject();
      })) {
    std::abort();
  }
  if (!object) std::abort();
  heldState again;
  again.fold(snap);
  if (again.snapshot() != snap) std::abort();
  return 0;
}
