// The instance channel's message reader: the first-value scan over any bytes,
// delivered in two pieces, and the decoder of the value it finds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/larkmesh-gui/instance_channel.h"

using lm::cmd::larkmesh_gui::GUIControlEvent;
using lm::cmd::larkmesh_gui::ValueScan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A complete value found in a prefix stays complete, with the same end, as
  // more bytes arrive.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  ValueScan early = lm::cmd::larkmesh_gui::ScanFirstValue(in.substr(0, cut), false);
  ValueScan scan = lm::cmd::larkmesh_gui::ScanFirstValue(in, true);
  if (early.status == ValueScan::kComplete &&
      (scan.status != ValueScan::kComplete || scan.end != early.end)) {
    std::abort();
  }
  if (scan.status != ValueScan::kComplete) return 0;
  if (scan.end > size) std::abort();
  GUIControlEvent ev{.Focus = true, .Invoked = std::nullopt};
  GUIControlEvent before = ev;
  if (lm::cmd::larkmesh_gui::DecodeGUIControlEvent(in.substr(0, scan.end), ev) && ev != before) {
    std::abort();
  }
  return 0;
}
