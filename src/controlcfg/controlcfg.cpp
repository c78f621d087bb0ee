/*
 * Converts MachineStatus to and from text through one four-name table indexed by the enum's value,
 * and writes the JSON of HostinfoView and Debug.
 */
#include "controlcfg/controlcfg.h"

#include "base/fmt.h"

namespace lm::controlcfg {

namespace {
constexpr std::string_view kMachineStatusNames[] = {"machine-unknown", "machine-unauthorized",
                                                    "machine-authorized", "machine-invalid"};
}  // namespace

std::string ToString(MachineStatus m) {
  auto i = static_cast<int32_t>(m);
  // The range check keeps the table index in bounds. For example, 7 gives "machine-unknown(7)",
  // and MachineStatusFromText reads that text back as kUnknown.
  if (i >= 0 && i < 4) return std::string(kMachineStatusNames[i]);
  return base::Sprintf("machine-unknown(%d)", i);
}

MachineStatus MachineStatusFromText(std::string_view s) {
  for (int32_t i = 0; i < 4; i++) {
    if (s == kMachineStatusNames[i]) return static_cast<MachineStatus>(i);
  }
  return MachineStatus::kUnknown;
}

void WriteJSON(base::JsonWriter& w, const MachineStatus& m) {
  w.String(ToString(m));
}

void HostinfoView::WriteJSON(base::JsonWriter& w) const {
  if (h_)
    base::Encode(w, *h_);
  else
    w.Null();
}

// The stored object text is written as it stands; an empty string, as left by default
// construction, is written as null.
void Debug::WriteJSON(base::JsonWriter& w) const {
  if (json.empty())
    w.Null();
  else
    w.Raw(json);
}

}  // namespace lm::controlcfg
