// JSON writing with Go's encoding rules, and thin helpers for reading with simdjson.
//
// Writing: JsonWriter produces compact or indented JSON with members in the
// order they are written. Texts are escaped as Go's encoder does: `"` and `\`,
// control characters as \n \r \t or \u00XX, and (each switchable) <, >, & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and invalid UTF-8
// bytes as \ufffd. Numbers print as Go prints them (floats in the shortest form,
// exponent form only below 1e-6 or from 1e21). Indentation follows Go's
// MarshalIndent: each element on a new line made of the prefix and one indent
// per level, empty objects and arrays as {} and [], ": " between key and value.
// The first error (a NaN, an unbalanced structure, invalid raw JSON) sticks and
// is reported by error(); later writes are ignored.
//
// Any value can be encoded with Encode(w, v): booleans, integers, enums (as
// their number), floats, texts, std::chrono durations (integer nanoseconds),
// std::vector<uint8_t> and List<uint8_t> (Base64, as Go encodes byte slices),
// std::vector<T> and List<T> (an array; a nil List is null), std::map and Map
// with text or integer keys (an object whose keys are sorted as texts, as Go
// sorts them), std::optional<T> (null when absent), nullptr (null), and types
// that declare one of:
//
//   void WriteJSON(lm::base::JsonWriter& w) const;        // full control
//   std::string MarshalText() const;                      // written as a JSON text
//   static constexpr auto JsonFields() { return std::tuple{...}; }   // a record
//
// or a free function WriteJSON(JsonWriter&, const T&) found by argument-dependent
// lookup.
//
// Records: JsonFields() lists the members in JSON order, and the same list
// drives decoding (base/json_read.h):
//
//   struct Service {
//     std::string Proto;
//     uint16_t Port = 0;
//     std::string Description;
//     static constexpr auto JsonFields() {
//       using base::JsonMember;
//       return std::tuple{JsonMember("Proto", &Service::Proto),
//                         JsonMember("Port", &Service::Port),
//                         JsonMember("Description", &Service::Description, base::kOmitEmpty)};
//     }
//   };
//
// kOmitEmpty leaves a member out when it holds its empty value (false, 0, "",
// no elements, absent optional; a type may define `bool JsonEmpty() const`);
// records are never empty. kNotDecoded members are written but never read
// (their input is skipped). JsonEmbed(&T::Inner) writes the members of a record
// member inline, as Go does for an embedded struct.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/list.h"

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
  // The same for a name made of characters that need no escaping under any
  // option (letters, digits, '_', '-', '.', ...), such as a record's own keys.
  void PlainKey(std::string_view key) {
    if (!BeforeKey()) return;
    char* p = Room(key.size() + 4);
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    if (indenting_) *p++ = ' ';
    len_ = static_cast<size_t>(p - buf_.data());
  }

  void String(std::string_view s);
  // A text made only of characters that need no escaping under any option
  // (letters, digits and punctuation other than " \ < > &), such as a time,
  // a key or an address: copied as it is.
  void PlainString(std::string_view s) {
    if (!BeforeValue()) return;
    char* p = Room(s.size() + 2);
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    len_ = static_cast<size_t>(p - buf_.data());
    AfterValue();
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities fail: "json: unsupported value: NaN"
  void Float(float v);    // shortest form for 32-bit floats
  void Bool(bool v);
  void Null();
  // An already-encoded JSON value (Go's json.RawMessage), compacted or
  // indented to match the options; invalid JSON fails the writer. As in Go,
  // its strings keep their escapes as written; only <, >, & and U+2028/U+2029
  // are escaped (each as its option says).
  void Raw(std::string_view json);

  // Marks the writer failed (the first error sticks).
  void Fail(Error err);
  Error error() const { return err_; }
  // The error, or, when there is none, one for output that is not exactly one
  // whole value (nothing written, or objects/arrays left open).
  Error Finish();

  // The output so far (valid until the next write).
  const std::string& str() const {
    buf_.resize(len_);
    return buf_;
  }
  std::string Take();
  // Empties the output and clears the error, keeping the options and capacity.
  void Reset();

  const JsonOptions& options() const { return opts_; }

 private:
  // Checks that a value (a key) may come next and writes the separator before
  // it; false when the writer has failed or fails now. The usual cases, a
  // member value or an element of a compact writer, are inline.
  bool BeforeValue() {
    if (!err_ && !indenting_ && !stack_.empty()) {
      Level& l = stack_.back();
      if (!l.object) {
        if (l.has_members) Put(',');
        l.has_members = true;
        return true;
      }
      if (l.key_written) {
        l.key_written = false;
        return true;
      }
    }
    return CheckBeforeValue();
  }
  bool CheckBeforeValue();
  void AfterValue() {
    if (stack_.empty()) done_ = true;
  }
  bool BeforeKey() {
    if (!err_ && !indenting_ && !stack_.empty()) {
      Level& l = stack_.back();
      if (l.object && !l.key_written) {
        if (l.has_members) Put(',');
        l.has_members = true;
        l.key_written = true;
        return true;
      }
    }
    return CheckBeforeKey();
  }
  bool CheckBeforeKey();
  void NewLine(size_t depth);
  friend struct JsonRawSink;

  JsonOptions opts_;
  bool indenting_ = false;
  bool done_ = false;  // a whole top-level value has been written
  // The output is buf_[0, len_); the rest of buf_ is room to write into.
  mutable std::string buf_;
  size_t len_ = 0;
  char* Room(size_t n) {
    if (buf_.size() - len_ < n) Grow(n);
    return buf_.data() + len_;
  }
  void Grow(size_t n);
  void Put(char c) {
    *Room(1) = c;
    len_++;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void PutString(std::string_view s);
  Error err_;
  // One entry per open object/array: whether it has members yet, and whether
  // it is an object whose key has been written and awaits its value.
  struct Level {
    bool object;
    bool has_members;
    bool key_written;
  };
  std::vector<Level> stack_;
};

// Appends s as a JSON string literal (with quotes) under the given options.
void AppendJsonString(std::string& out, std::string_view s, const JsonOptions& opts = {});

// Checks that json is exactly one valid JSON value; the error gives Go's
// scanner message and the byte offset ("json: invalid character 'x' after
// top-level value (at byte 7)").
Error JsonSyntaxError(std::string_view json);

// Appends v as Go's encoding/json writes a float64 (bits 64) or float32 (bits 32):
// shortest digits, exponent form below 1e-6 and from 1e21. NaN and infinities
// must be refused by the caller.
void AppendJsonFloat(std::string& out, double v, int bits);

// Standard Base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view bytes);
// Decodes standard Base64 with padding; line breaks (\r, \n) are skipped. Errors:
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// ---- record descriptions ----

// Member flags.
inline constexpr unsigned kOmitEmpty = 1;   // left out when empty (Go's omitempty)
inline constexpr unsigned kNotDecoded = 2;  // written, but skipped when reading

template <class T, class M>
struct JsonMemberDesc {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
struct JsonEmbedDesc {
  M T::*member;
};

template <class T, class M>
constexpr JsonMemberDesc<T, M> JsonMember(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T, class M>
constexpr JsonEmbedDesc<T, M> JsonEmbed(M T::*member) {
  return {member};
}

namespace json_detail {
// Go's quoting of one byte in error texts: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c);

template <class T>
concept HasWriteJSONMember = requires(const T& v, JsonWriter& w) {
  v.WriteJSON(w);
};
template <class T>
concept HasWriteJSONFree = requires(const T& v, JsonWriter& w) {
  WriteJSON(w, v);
};
template <class T>
concept HasJsonFields = requires {
  T::JsonFields();
};
template <class T>
concept HasMarshalText = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasJsonEmpty = requires(const T& v) {
  { v.JsonEmpty() } -> std::convertible_to<bool>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMapType : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapType<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V>
struct IsMapType<Map<K, V>> : std::true_type {};
template <class K, class V>
struct IsMapType<FlatMap<K, V>> : std::true_type {};
template <class T>
struct IsNilable : std::false_type {};
template <class T>
struct IsNilable<List<T>> : std::true_type {};
template <class K, class V>
struct IsNilable<Map<K, V>> : std::true_type {};
template <class K, class V>
struct IsNilable<FlatMap<K, V>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsEmbed : std::false_type {};
template <class T, class M>
struct IsEmbed<JsonEmbedDesc<T, M>> : std::true_type {};

template <class T>
constexpr bool kIsBytes =
    std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, List<uint8_t>>;

// Whether a member marked kOmitEmpty is left out (Go's omitempty).
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (HasJsonEmpty<T>) {
    return v.JsonEmpty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void EncodeFields(JsonWriter& w, const T& v);
}  // namespace json_detail

template <class T>
void Encode(JsonWriter& w, const T& v) {
  using namespace json_detail;
  if constexpr (HasWriteJSONMember<T>) {
    v.WriteJSON(w);
  } else if constexpr (HasWriteJSONFree<T>) {
    WriteJSON(w, v);
  } else if constexpr (HasJsonFields<T>) {
    w.BeginObject();
    EncodeFields(w, v);
    w.EndObject();
  } else if constexpr (HasMarshalText<T>) {
    w.String(v.MarshalText());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (IsDuration<T>::value) {
    w.Int(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (kIsBytes<T>) {
    if constexpr (IsNilable<T>::value) {
      if (v.IsNil()) return w.Null();
    }
    w.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Encode(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value || IsList<T>::value) {
    if constexpr (IsNilable<T>::value) {
      if (v.IsNil()) return w.Null();
    }
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsMapType<T>::value) {
    using K = typename T::key_type;
    if constexpr (IsNilable<T>::value) {
      if (v.IsNil()) return w.Null();
    }
    w.BeginObject();
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      for (const auto& [k, e] : v) {
        w.Key(k);
        Encode(w, e);
      }
    } else {
      static_assert(std::is_integral_v<K>, "JSON object keys are texts or integers");
      // Go writes integer keys as decimal texts and sorts them as texts.
      std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, e] : v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, k);
        items.emplace_back(std::string(buf, r.ptr), &e);
      }
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, e] : items) {
        w.Key(k);
        Encode(w, *e);
      }
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type: give it WriteJSON");
  }
}

namespace json_detail {
template <class T, class D>
void EncodeOne(JsonWriter& w, const T& v, const D& d) {
  if constexpr (IsEmbed<D>::value) {
    EncodeFields(w, v.*(d.member));
  } else {
    const auto& m = v.*(d.member);
    if ((d.flags & kOmitEmpty) && IsEmptyValue(m)) return;
    w.PlainKey(d.key);
    Encode(w, m);
  }
}

template <class T>
void EncodeFields(JsonWriter& w, const T& v) {
  static constexpr auto kFields = T::JsonFields();
  std::apply([&](const auto&... d) { (EncodeOne(w, v, d), ...); }, kFields);
}
}  // namespace json_detail

// Encodes v on its own; the error is the writer's first error.
template <class T>
Result<std::string> Marshal(const T& v, JsonOptions opts = {}) {
  JsonWriter w(std::move(opts));
  Encode(w, v);
  if (Error err = w.Finish()) return err;
  return w.Take();
}

// ---- reading (simdjson) ----
// Declared in base/json_read.h, which includes simdjson; kept apart so that
// writers need not pull simdjson in.

}  // namespace lm::base
