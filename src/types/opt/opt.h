// Optional values. Bool is a boolean that may be unset: one of the texts
// "true", "false" or "" (unset; "unset" is accepted as the same).
//
// In JSON it is written as true, false or null; with kOmitEmpty it is left
// out only when its text is "" ("unset" is written as null). Reading accepts
// only true, false and null (null unsets it); anything else fails with
// "invalid opt.Bool value %q" naming the JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace lm::base {
class JsonWriter;
}  // namespace lm::base

namespace lm::types::opt {

class Bool {
 public:
  static constexpr std::string_view kTypeName = "opt.Bool";

  Bool() = default;
  static Bool From(bool b) { return Bool(b ? kTrue : kFalse); }
  // From its text: "true", "false", "" or "unset".
  static base::Result<Bool> Parse(std::string_view text);

  void Set(bool b) { v_ = b ? kTrue : kFalse; }
  void Clear() { v_ = kEmpty; }
  // The value, when set.
  std::optional<bool> Get() const;
  // Whether the value is set and equal to b.
  bool EqualBool(bool b) const { return Get() == b; }

  // The text: "true", "false", "" or "unset".
  std::string_view String() const;
  bool JsonEmpty() const { return v_ == kEmpty; }
  void WriteJSON(base::JsonWriter& w) const;
  // (A template so that this header need not include simdjson: Decoder is
  // base::JsonDecoder and Value base::JsonValue.)
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    bool b;
    if (v.GetBool(b)) return Set(b);  // the usual cases, without a detour
    if (d.IsNull(v)) return Clear();
    d.Note(base::Errorf("invalid opt.Bool value %q", d.GetRaw(v)));
  }

  bool operator==(const Bool&) const = default;

 private:
  enum State : uint8_t { kEmpty, kUnset, kTrue, kFalse };
  explicit Bool(State s) : v_(s) {}

  State v_ = kEmpty;
};

}  // namespace lm::types::opt
