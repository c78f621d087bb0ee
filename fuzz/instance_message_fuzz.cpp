// The instance channel's message reader: the first-value scan over any bytes,
// delivered in two pieces, the decoder of the value it finds, and the check
// of the activation token it may carry.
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
  // A token that passes the check is what the desktop is handed: short and
  // printable, nothing that could end or split a line.
  if (ev.ActivationToken && lm::cmd::larkmesh_gui::IsActivationToken(*ev.ActivationToken)) {
    for (char c : *ev.ActivationToken) {
      if (c <= ' ' || c > '~') std::abort();
    }
    if (ev.ActivationToken->size() > 512) std::abort();
  }
  return 0;
}
