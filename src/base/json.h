// JSON writing with Go's encoding rules, and thin helpers for reading with simdjson.
//
// Writing: JsonWriter produces compact or indented JSON with members in the
// order they are written. Texts are escaped as Go's encoder does: `"` and `\`,
// control characters as \n \r \t or \u00XX, and (each switchable) <, >, & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and invalid UTF-8
// bytes as \ufffd. Numbers print as Go prints them (floats in the shortest form,
// exponent form only below 1e-6 or from 1e21). The first error (a NaN, an
// unbalanced structure, invalid raw JSON) sticks and is reported by error().
//
// Any value can be encoded with Encode(w, v): booleans, integers, floats, texts,
// std::vector<uint8_t> (Base64, as Go encodes byte slices), std::vector<T>
// (an array), std::map<std::string, T> (an object, keys ascending),
// std::optional<T> (null when absent), nullptr (null), and records that declare
//
//   void WriteJSON(lm::base::JsonWriter& w) const;
//
// or a free function WriteJSON(JsonWriter&, const T&) found by argument-dependent
// lookup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace lm::base {

struct JsonOptions {
  bool escape_html = true;             // < > & as \u003c \u003e \u0026
  bool escape_line_separators = true;  // U+2028, U+2029 as \u2028, \u2029
  bool escape_invalid_utf8 = true;     // invalid bytes as \ufffd (else copied as they are)
  std::string indent;                  // "" compact; else this text once per nesting level
  std::string prefix;                  // written at the start of every line but the first
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions opts = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the current object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities fail: "json: unsupported value: NaN"
  void Float(float v);    // shortest form for 32-bit floats
  void Bool(bool v);
  void Null();
  // An already-encoded JSON value (Go's json.RawMessage), compacted or
  // indented to match the options; invalid JSON fails the writer.
  void Raw(std::string_view json);

  // Marks the writer failed (the first error sticks).
  void Fail(Error err);
  Error error() const { return err_; }

  const std::string& str() const { return out_; }
  std::string Take();
  // Empties the output and clears the error, keeping the options and capacity.
  void Reset();

  const JsonOptions& options() const { return opts_; }

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  void AppendEscaped(std::string_view s);

  JsonOptions opts_;
  std::string out_;
  Error err_;
  // One entry per open object/array: whether it has members yet, and whether
  // it is an object expecting a key.
  struct Level {
    bool object;
    bool has_members;
    bool key_written;
  };
  std::vector<Level> stack_;
};

// Appends s as a JSON string literal (with quotes) under the given options.
void AppendJsonString(std::string& out, std::string_view s, const JsonOptions& opts = {});

namespace json_detail {
template <class T>
concept HasWriteJSONMember = requires(const T& v, JsonWriter& w) { v.WriteJSON(w); };
template <class T>
concept HasWriteJSONFree = requires(const T& v, JsonWriter& w) { WriteJSON(w, v); };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace json_detail

// Standard Base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

template <class T>
void Encode(JsonWriter& w, const T& v) {
  using namespace json_detail;
  if constexpr (HasWriteJSONMember<T>) {
    v.WriteJSON(w);
  } else if constexpr (HasWriteJSONFree<T>) {
    WriteJSON(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (IsOptional<T>::value) {
    if (v) Encode(w, *v);
    else w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Encode(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type: give it WriteJSON");
  }
}

// Encodes v on its own; the error is the writer's first error.
template <class T>
Result<std::string> Marshal(const T& v, JsonOptions opts = {}) {
  JsonWriter w(std::move(opts));
  Encode(w, v);
  if (w.error()) return w.error();
  return w.Take();
}

// ---- reading (simdjson) ----
// Declared in base/json_read.h, which includes simdjson; kept apart so that
// writers need not pull simdjson in.

}  // namespace lm::base
