/*
 * Converts opt::Bool between its four states and text, std::optional<bool> and JSON; only kTrue
 * and kFalse carry a value.
 */
#include "types/opt/opt.h"

#include "base/fmt.h"
#include "base/json.h"

namespace lm::types::opt {

base::Result<Bool> Bool::Parse(std::string_view text) {
  if (text == "true") return Bool(kTrue);
  if (text == "false") return Bool(kFalse);
  // "" gives kEmpty and "unset" gives kUnset; both Get as nullopt but compare unequal.
  if (text.empty()) return Bool(kEmpty);
  if (text == "unset") return Bool(kUnset);
  return base::Errorf("invalid opt.Bool value %q", text);
}

std::optional<bool> Bool::Get() const {
  if (v_ == kTrue) return true;
  if (v_ == kFalse) return false;
  return std::nullopt;
}

std::string_view Bool::String() const {
  switch (v_) {
    case kTrue:
      return "true";
    case kFalse:
      return "false";
    case kUnset:
      return "unset";
    case kEmpty:
      break;
  }
  return "";
}

void Bool::WriteJSON(base::JsonWriter& w) const {
  if (v_ == kTrue) return w.Bool(true);
  if (v_ == kFalse) return w.Bool(false);
  // kEmpty and kUnset both write null, and reading null back gives kEmpty.
  w.Null();
}

}  // namespace lm::types::opt
