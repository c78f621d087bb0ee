// Reading JSON with simdjson's DOM parser, and decoding into typed values
// with Go's json.Unmarshal rules. Parsed values are read straight from the
// parser's tape (JsonValue, JsonObject, JsonArray).
//
// JsonParser owns a simdjson parser and a padded copy of the input; keep one
// per stream of messages so that its buffers are reused (it is not safe for
// concurrent use). The whole document is parsed and checked first, as Go
// does: malformed JSON anywhere is an error before anything is decoded, with
// Go's message and the byte offset ("json: invalid character 'x' after object
// key (at byte 7)").
//
// Unmarshal(json, out) decodes a whole document onto an existing value, the
// reverse of Encode in base/json.h, driven by the same descriptions:
//
//   - members are matched by key (exactly, else ignoring ASCII case); unknown
//     members are skipped; members absent from the input keep their values;
//   - null leaves texts, numbers, booleans and records unchanged, and makes
//     lists and maps nil and optionals absent;
//   - a value of the wrong kind, a number out of range, bad Base64 or a text
//     its type refuses is an error ("json: cannot unmarshal string into Go
//     struct field Node.Peers.ID of type int64"); decoding goes on and the
//     first such error is returned with the partly decoded value.
//
// Types take part as in Encode: records through JsonFields(), text types
// through `Error UnmarshalText(std::string_view)`, and anything else through
//
//   void ReadJSON(lm::base::JsonDecoder& d, lm::base::JsonValue v);
//
// or a free ReadJSON(JsonDecoder&, JsonValue, T&) found by argument-dependent
// lookup. The JsonDecoder's getters make such readers short.
//
// The input must be valid UTF-8 (simdjson checks it). Numbers in error texts
// and in re-serialised values are printed from their parsed value (1e3 reads
// as 1000).
#pragma once

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/json.h"

namespace lm::base {

using JsonKind = simdjson::dom::element_type;

class JsonObject;
class JsonArray;
class JsonDecoder;

// A value of a parsed document: its word on simdjson's tape. The tape holds
// one 64-bit word per value with its kind in the top byte; a number is
// followed by a word holding it, a string's word holds the offset of its text
// in the document's string buffer (a 32-bit length, then the bytes), and an
// object's or array's word holds the index of the word just past its end and,
// in bits 32-55, its member count. A value is one pointer, so that passing it
// around costs nothing; its texts, members and elements are read through the
// JsonDecoder, which knows the document. It stays valid until its parser
// parses again.
class JsonValue {
 public:
  JsonValue() = default;

  JsonKind Kind() const {
    char t = Tag();
    return t == 'f' ? JsonKind::BOOL : static_cast<JsonKind>(t);
  }
  bool IsNull() const { return Tag() == 'n'; }
  bool IsString() const { return Tag() == '"'; }
  bool IsObject() const { return Tag() == '{'; }
  bool IsArray() const { return Tag() == '['; }
  bool IsNumber() const {
    char t = Tag();
    return t == 'l' || t == 'u' || t == 'd';
  }

  // Each reads the value into out and returns true when it is of that kind;
  // otherwise out is left alone.
  bool GetBool(bool& out) const {
    char t = Tag();
    if (t != 't' && t != 'f') return false;
    out = t == 't';
    return true;
  }
  // An integer in the range of int64_t.
  bool GetInt64(int64_t& out) const {
    if (Tag() != 'l') return false;  // 'u' holds only numbers above INT64_MAX
    std::memcpy(&out, word_ + 1, sizeof out);
    return true;
  }
  // A non-negative integer.
  bool GetUint64(uint64_t& out) const {
    char t = Tag();
    if (t != 'u' && t != 'l') return false;
    uint64_t x;
    std::memcpy(&x, word_ + 1, sizeof x);
    if (t == 'l' && static_cast<int64_t>(x) < 0) return false;
    out = x;
    return true;
  }
  // Any number, integers converted.
  bool GetDouble(double& out) const {
    switch (Tag()) {
      case 'd':
        std::memcpy(&out, word_ + 1, sizeof out);
        return true;
      case 'l': {
        int64_t x;
        std::memcpy(&x, word_ + 1, sizeof x);
        out = static_cast<double>(x);
        return true;
      }
      case 'u': {
        uint64_t x;
        std::memcpy(&x, word_ + 1, sizeof x);
        out = static_cast<double>(x);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  friend class JsonObject;
  friend class JsonArray;
  friend class JsonDecoder;
  friend class JsonParser;

  explicit JsonValue(const uint64_t* word) : word_(word) {}
  char Tag() const { return static_cast<char>(*word_ >> 56); }
  // A string's text; strings is the document's string buffer.
  std::string_view Text(const uint8_t* strings) const {
    const uint8_t* s = strings + (*word_ & 0x00FFFFFFFFFFFFFF);
    uint32_t len;
    std::memcpy(&len, s, sizeof len);
    return std::string_view(reinterpret_cast<const char*>(s + sizeof len), len);
  }
  // The word just past this value (and its number word or members); tape is
  // the start of the tape. Written without branches: the kinds of successive
  // values vary too much for branches to be predicted well.
  [[gnu::always_inline]] const uint64_t* Next(const uint64_t* tape) const {
    uint64_t w = *word_;
    unsigned t = static_cast<unsigned>(w >> 56);
    unsigned from_d = t - 'd';  // numbers: 'd', 'l' and 'u'
    bool number = from_d < 32 && ((0x20101u >> from_d) & 1);
    const uint64_t* after_scalar = word_ + 1 + number;
    const uint64_t* after_nested = tape + static_cast<uint32_t>(w);
    return (t | 0x20) == '{' ? after_nested : after_scalar;  // '{' or '['
  }
  // For an object or array: its closing word.
  const uint64_t* Last(const uint64_t* tape) const {
    return tape + static_cast<uint32_t>(*word_) - 1;
  }
  // For an object or array: the number of members, at most 0xFFFFFF.
  size_t Count() const { return static_cast<size_t>((*word_ >> 32) & 0xFFFFFF); }

  const uint64_t* word_ = nullptr;
};

// The members of an object value in document order (from JsonDecoder::Members).
class JsonObject {
 public:
  struct Member {
    std::string_view key;
    JsonValue value;
  };
  class Iterator {
   public:
    Member operator*() const { return {JsonValue(p_).Text(strings_), JsonValue(p_ + 1)}; }
    Iterator& operator++() {
      p_ = JsonValue(p_ + 1).Next(tape_);
      return *this;
    }
    bool operator!=(const Iterator& o) const { return p_ != o.p_; }

   private:
    friend class JsonObject;
    Iterator(const uint64_t* p, const uint64_t* tape, const uint8_t* strings)
        : p_(p), tape_(tape), strings_(strings) {}
    const uint64_t* p_;  // the member's key
    const uint64_t* tape_;
    const uint8_t* strings_;
  };

  // The number of members (saturating at 0xFFFFFF; use it as a hint only).
  size_t size() const { return v_.Count(); }
  Iterator begin() const { return Iterator(v_.word_ + 1, tape_, strings_); }
  Iterator end() const { return Iterator(v_.Last(tape_), tape_, strings_); }

 private:
  friend class JsonDecoder;
  JsonObject(JsonValue v, const uint64_t* tape, const uint8_t* strings)
      : v_(v), tape_(tape), strings_(strings) {}
  JsonValue v_;
  const uint64_t* tape_;
  const uint8_t* strings_;
};

// The elements of an array value (from JsonDecoder::Elements).
class JsonArray {
 public:
  class Iterator {
   public:
    JsonValue operator*() const { return v_; }
    Iterator& operator++() {
      v_.word_ = v_.Next(tape_);
      return *this;
    }
    bool operator!=(const Iterator& o) const { return v_.word_ != o.v_.word_; }

   private:
    friend class JsonArray;
    Iterator(JsonValue v, const uint64_t* tape) : v_(v), tape_(tape) {}
    JsonValue v_;
    const uint64_t* tape_;
  };

  // The number of elements (saturating at 0xFFFFFF; use it as a hint only).
  size_t size() const { return v_.Count(); }
  Iterator begin() const { return Iterator(JsonValue(v_.word_ + 1), tape_); }
  Iterator end() const { return Iterator(JsonValue(v_.Last(tape_)), tape_); }

 private:
  friend class JsonDecoder;
  JsonArray(JsonValue v, const uint64_t* tape) : v_(v), tape_(tape) {}
  JsonValue v_;
  const uint64_t* tape_;
};

// A simdjson error code as an Error with a plain text ("json: invalid number").
Error JsonError(simdjson::error_code code);

// The name Go's decoder uses for a JSON kind: "object", "array", "number",
// "string", "bool", "null".
std::string_view JsonKindName(JsonKind k);

class JsonParser {
 public:
  JsonParser();
  ~JsonParser();
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  // The input of the last parse as copied (without padding).
  std::string_view input() const { return {buf_.get(), len_}; }

  // Parses json (copied into the padded buffer) and decodes its root with
  // fn(decoder, root).
  template <class Fn>
  Error Decode(std::string_view json, Fn&& fn);

 private:
  friend class JsonDecoder;
  using RootFn = void (*)(void* ctx, JsonDecoder& d, JsonValue v);
  Error DecodeRoot(std::string_view json, RootFn fn, void* ctx);
  Error Reserve(size_t n);

  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

// The state of one decoding run: the document being read, the first error and
// the path of the record members being read (for error texts).
class JsonDecoder {
 public:
  explicit JsonDecoder(const JsonParser& parser)
      : parser_(&parser),
        tape_(parser.parser_.doc.tape.get()),
        strings_(parser.parser_.doc.string_buf.get()) {}

  Error error() const { return err_; }
  // True once decoding must stop (Fail).
  bool stopped() const { return stop_; }

  // Malformed input: decoding stops.
  void Fail(simdjson::error_code code);
  void Fail(Error err);
  // A value that does not fit its target: kept if first; decoding goes on.
  void Note(Error err);
  // Notes "json: cannot unmarshal <what> into ... of type <type>".
  void TypeError(std::string_view what, std::string (*type_name)());

  // The member being read, for error texts (Enter/Leave pair up).
  void Enter(std::string (*record_name)(), std::string_view key) {
    if (depth_ < kMaxPath) path_[depth_] = {record_name, key};
    depth_++;
  }
  void Leave() { depth_--; }

  // The members of an object value, the elements of an array value.
  JsonObject Members(JsonValue object) const { return JsonObject(object, tape_, strings_); }
  JsonArray Elements(JsonValue array) const { return JsonArray(array, tape_); }

  // Typed getters. Each returns true when it read a value into out. A null
  // leaves out unchanged and returns false; any other kind notes a type error
  // (naming type_name) and returns false.
  bool GetString(JsonValue v, std::string_view& out, std::string (*type_name)() = StringTypeName) {
    if (v.IsString()) {
      out = v.Text(strings_);
      return true;
    }
    return Mismatch(v, type_name);
  }
  bool GetBool(JsonValue v, bool& out, std::string (*type_name)() = BoolTypeName) {
    if (v.GetBool(out)) return true;
    return Mismatch(v, type_name);
  }
  bool GetInt(JsonValue v, int64_t& out, int64_t min, int64_t max, std::string (*type_name)()) {
    int64_t x = 0;
    if (v.GetInt64(x) && x >= min && x <= max) {
      out = x;
      return true;
    }
    return NumberMismatch(v, type_name);
  }
  bool GetUint(JsonValue v, uint64_t& out, uint64_t max, std::string (*type_name)()) {
    uint64_t x = 0;
    if (v.GetUint64(x) && x <= max) {
      out = x;
      return true;
    }
    return NumberMismatch(v, type_name);
  }
  bool GetDouble(JsonValue v, double& out, double max_abs, std::string (*type_name)()) {
    double x = 0;
    if (v.GetDouble(x) && (x <= max_abs && x >= -max_abs)) {
      out = x;
      return true;
    }
    return NumberMismatch(v, type_name);
  }
  // Whether v is an object (an array); the same rules as the getters.
  bool ExpectObject(JsonValue v, std::string (*type_name)()) {
    return v.IsObject() || Mismatch(v, type_name);
  }
  bool ExpectArray(JsonValue v, std::string (*type_name)()) {
    return v.IsArray() || Mismatch(v, type_name);
  }
  // The value written back as compact JSON (any kind, null included).
  std::string GetRaw(JsonValue v);
  // The same for an object value, as a typed getter like those above.
  bool GetRawObject(JsonValue v, std::string& out, std::string (*type_name)());
  bool IsNull(JsonValue v) { return v.IsNull(); }

  static std::string StringTypeName() { return "string"; }
  static std::string BoolTypeName() { return "bool"; }

 private:
  // After a getter found another kind: a null passes quietly, anything else
  // is noted as a type error. Returns false.
  bool Mismatch(JsonValue v, std::string (*type_name)());
  bool NumberMismatch(JsonValue v, std::string (*type_name)());
  // Writes v back as JSON (numbers as the writer prints them).
  void WriteValue(JsonWriter& w, JsonValue v);

  const JsonParser* parser_;
  const uint64_t* tape_;
  const uint8_t* strings_;
  Error err_;
  bool stop_ = false;
  struct PathItem {
    std::string (*record)() = nullptr;
    std::string_view key;
  };
  // The members being read, outermost first (error texts name the first kMaxPath).
  static constexpr size_t kMaxPath = 32;
  std::array<PathItem, kMaxPath> path_;
  size_t depth_ = 0;
};

namespace json_detail {
template <class T>
concept HasReadJSONMember = requires(T& v, JsonDecoder& d, JsonValue j) {
  v.ReadJSON(d, j);
};
template <class T>
concept HasReadJSONFree = requires(T& v, JsonDecoder& d, JsonValue j) {
  ReadJSON(d, j, v);
};
template <class T>
concept HasUnmarshalText = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
};

// Go-style type names for error texts: []T for lists, map[K]V for maps.
template <class T>
std::string TypeNameOf() {
  if constexpr (IsList<T>::value || IsVector<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsMapType<T>::value) {
    return "map[" + TypeNameOf<typename T::key_type>() + "]" +
           TypeNameOf<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeNameOf<typename T::value_type>();
  } else {
    return fmt_detail::TypeName<T>();
  }
}

template <class T>
void DecodeRecord(JsonDecoder& d, JsonValue v, T& out);

// A JSON null read into a list, map or byte string: nil where the type can
// tell nil from empty, else empty.
template <class T>
void SetNull(T& out) {
  if constexpr (IsNilable<T>::value)
    out.SetNil();
  else
    out.clear();
}
template <class Map>
void DecodeMap(JsonDecoder& d, JsonValue v, Map& out);
}  // namespace json_detail

// Decodes one value onto out with the rules at the top of this file.
template <class T>
void Decode(JsonDecoder& d, JsonValue v, T& out) {
  using namespace json_detail;
  if constexpr (HasReadJSONMember<T>) {
    out.ReadJSON(d, v);
  } else if constexpr (HasReadJSONFree<T>) {
    ReadJSON(d, v, out);
  } else if constexpr (HasJsonFields<T>) {
    DecodeRecord(d, v, out);
  } else if constexpr (HasUnmarshalText<T>) {
    std::string_view s;
    if (d.GetString(v, s, &TypeNameOf<T>)) {
      if (Error e = out.UnmarshalText(s)) d.Note(e);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    d.GetBool(v, out);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      int64_t x = 0;
      if (d.GetInt(v, x, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(),
                   &TypeNameOf<T>))
        out = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (d.GetUint(v, x, std::numeric_limits<U>::max(), &TypeNameOf<T>)) out = static_cast<T>(x);
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    if (d.GetInt(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                 &TypeNameOf<T>))
      out = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    if (d.GetUint(v, x, std::numeric_limits<T>::max(), &TypeNameOf<T>)) out = static_cast<T>(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    if (d.GetDouble(v, x, std::numeric_limits<T>::max(), &TypeNameOf<T>)) out = static_cast<T>(x);
  } else if constexpr (IsDuration<T>::value) {
    int64_t x = 0;
    if (d.GetInt(v, x, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                 &TypeNameOf<T>))
      out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(x));
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (d.GetString(v, s)) {
      out.assign(s);
    }
  } else if constexpr (kIsBytes<T>) {
    if (d.IsNull(v)) return SetNull(out);
    std::string_view s;
    if (!d.GetString(v, s, &TypeNameOf<T>)) return;
    auto bytes = Base64Decode(s);
    if (!bytes.ok()) return d.Note(bytes.error());
    out.assign(bytes->begin(), bytes->end());
    if constexpr (IsNilable<T>::value) out.MarkMade();
  } else if constexpr (IsOptional<T>::value) {
    if (d.IsNull(v)) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Decode(d, v, *out);
  } else if constexpr (IsVector<T>::value || IsList<T>::value) {
    if (d.IsNull(v)) return SetNull(out);
    if (!d.ExpectArray(v, &TypeNameOf<T>)) return;
    JsonArray arr = d.Elements(v);
    out.clear();
    if constexpr (IsNilable<T>::value) out.MarkMade();
    out.reserve(arr.size());
    for (auto it = arr.begin(), end = arr.end(); it != end;) {
      JsonValue ev = *it;
      ++it;  // as in DecodeRecord: step while the element's word is at hand
      Decode(d, ev, out.emplace_back());
      if (d.stopped()) return;
    }
  } else if constexpr (IsMapType<T>::value) {
    DecodeMap(d, v, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type: give it ReadJSON");
  }
}

// Decodes the document json onto out (Go's json.Unmarshal). Pass a parser to
// reuse its buffers; without one a temporary parser is used.
template <class T>
Error Unmarshal(std::string_view json, T& out, JsonParser* parser = nullptr) {
  auto run = [&](JsonParser& p) {
    return p.Decode(json, [&](JsonDecoder& d, JsonValue v) { Decode(d, v, out); });
  };
  if (parser) return run(*parser);
  JsonParser local;
  return run(local);
}

// ---- implementation details ----

template <class Fn>
Error JsonParser::Decode(std::string_view json, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return DecodeRoot(
      json, [](void* ctx, JsonDecoder& d, JsonValue v) { (*static_cast<F*>(ctx))(d, v); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

namespace json_detail {

template <class T>
struct FieldEntry {
  std::string_view key;
  void (*decode)(JsonDecoder&, JsonValue, T&) = nullptr;
};

// A key packed into little-endian words, so that a key from the parser (whose
// string buffer has room after every string) compares eight bytes at a time.
struct PackedKey {
  static constexpr size_t kWords = 4;  // keys up to 32 bytes; longer ones compare plainly
  uint64_t words[kWords] = {};
  uint64_t last_mask = 0;
  uint8_t nwords = 0;  // 0: not packed
};

constexpr PackedKey Pack(std::string_view key) {
  PackedKey p;
  size_t n = key.size();
  if (n == 0 || n > 8 * PackedKey::kWords) return p;
  for (size_t i = 0; i < n; i++) {
    p.words[i / 8] |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * (i % 8));
  }
  p.nwords = static_cast<uint8_t>((n + 7) / 8);
  p.last_mask = n % 8 == 0 ? ~uint64_t{0} : (uint64_t{1} << (8 * (n % 8))) - 1;
  return p;
}

template <class D>
struct MemberType;
template <class T, class M>
struct MemberType<JsonEmbedDesc<T, M>> {
  using type = M;
};

template <class T>
struct RecordTable;

template <class T, size_t I>
void DecodeMemberAt([[maybe_unused]] JsonDecoder& d, [[maybe_unused]] JsonValue v,
                    [[maybe_unused]] T& r) {
  static constexpr auto kDesc = std::get<I>(T::JsonFields());
  if constexpr (!(kDesc.flags & kNotDecoded)) Decode(d, v, r.*(kDesc.member));
}

template <class T, size_t I, size_t J>
void DecodeEmbeddedAt(JsonDecoder& d, JsonValue v, T& r) {
  static constexpr auto kDesc = std::get<I>(T::JsonFields());
  using E = typename MemberType<std::remove_cv_t<decltype(kDesc)>>::type;
  RecordTable<E>::kEntries[J].decode(d, v, r.*(kDesc.member));
}

template <class T, size_t I>
constexpr auto EntriesAt() {
  constexpr auto desc = std::get<I>(T::JsonFields());
  using D = std::remove_cv_t<decltype(desc)>;
  if constexpr (IsEmbed<D>::value) {
    using E = typename MemberType<D>::type;
    constexpr auto& inner = RecordTable<E>::kEntries;
    return [&]<size_t... J>(std::index_sequence<J...>) {
      return std::array<FieldEntry<T>, sizeof...(J)>{
          FieldEntry<T>{inner[J].key, &DecodeEmbeddedAt<T, I, J>}...};
    }
    (std::make_index_sequence<inner.size()>{});
  } else {
    return std::array<FieldEntry<T>, 1>{FieldEntry<T>{desc.key, &DecodeMemberAt<T, I>}};
  }
}

template <class E, size_t... N>
constexpr auto ConcatArrays(const std::array<E, N>&... as) {
  std::array<E, (N + ... + 0)> out{};
  size_t k = 0;
  ((std::copy(as.begin(), as.end(), out.begin() + k), k += N), ...);
  return out;
}

template <class T>
struct RecordTable {
  static constexpr size_t kCount = std::tuple_size_v<decltype(T::JsonFields())>;
  static constexpr auto kEntries = []<size_t... I>(std::index_sequence<I...>) {
    return ConcatArrays(EntriesAt<T, I>()...);
  }
  (std::make_index_sequence<kCount>{});
  static constexpr auto kPacked = [] {
    std::array<PackedKey, kEntries.size()> out{};
    for (size_t i = 0; i < kEntries.size(); i++) out[i] = Pack(kEntries[i].key);
    return out;
  }();
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether key (from the parser) equals the entry key packed as pk.
inline bool SameKey(std::string_view key, const PackedKey& pk, std::string_view want) {
  if (key.size() != want.size()) return false;
  if constexpr (std::endian::native == std::endian::little) {
    if (pk.nwords != 0) {
      size_t last = pk.nwords - 1u;
      for (size_t w = 0; w < last; w++) {
        uint64_t v;
        std::memcpy(&v, key.data() + 8 * w, 8);
        if (v != pk.words[w]) return false;
      }
      uint64_t v;
      std::memcpy(&v, key.data() + 8 * last, 8);
      return (v & pk.last_mask) == pk.words[last];
    }
  }
  return key == want;
}

// The index of the entry for key: looking ahead from the hint first (members
// usually come in order, some left out), then from the start, then ignoring
// ASCII case; -1 if none.
template <class T>
int FindEntry(std::string_view key, size_t hint) {
  const auto& e = RecordTable<T>::kEntries;
  const auto& packed = RecordTable<T>::kPacked;
  for (size_t i = hint; i < e.size(); i++) {
    if (SameKey(key, packed[i], e[i].key)) return static_cast<int>(i);
  }
  for (size_t i = 0; i < hint && i < e.size(); i++) {
    if (SameKey(key, packed[i], e[i].key)) return static_cast<int>(i);
  }
  for (size_t i = 0; i < e.size(); i++) {
    if (EqualFoldASCII(e[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
void DecodeRecord(JsonDecoder& d, JsonValue v, T& out) {
  if (!d.ExpectObject(v, &TypeNameOf<T>)) return;
  const auto& entries = RecordTable<T>::kEntries;
  size_t hint = 0;
  JsonObject members = d.Members(v);
  for (auto it = members.begin(), end = members.end(); it != end;) {
    auto [key, value] = *it;
    // Step to the next member before decoding this one: the step reads the
    // value's word, at hand now, and the next key can load meanwhile.
    ++it;
    int i = FindEntry<T>(key, hint);
    if (i < 0) continue;
    hint = static_cast<size_t>(i) + 1;
    d.Enter(&TypeNameOf<T>, entries[i].key);
    entries[i].decode(d, value, out);
    d.Leave();
    if (d.stopped()) return;
  }
}

template <class Map>
void DecodeMap(JsonDecoder& d, JsonValue v, Map& out) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  if (d.IsNull(v)) return SetNull(out);
  if (!d.ExpectObject(v, &TypeNameOf<Map>)) return;
  if constexpr (IsNilable<Map>::value) out.MarkMade();
  JsonObject members = d.Members(v);
  if constexpr (requires { out.reserve(size_t{}); }) out.reserve(out.size() + members.size());
  for (auto [key, value] : members) {
    V elem{};
    Decode(d, value, elem);
    if (d.stopped()) return;
    if constexpr (std::is_same_v<K, std::string>) {
      // Keys usually come sorted (encoders write them so): a key after the
      // last one goes at the end with a single comparison there; a repeated
      // key replaces the earlier value, as in Go.
      if (out.empty() || std::string_view(out.rbegin()->first) < key)
        out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::move(elem)));
      else
        out.insert_or_assign(std::string(key), std::move(elem));
    } else {
      static_assert(std::is_integral_v<K>, "JSON object keys are texts or integers");
      K k{};
      auto r = std::from_chars(key.data(), key.data() + key.size(), k);
      if (r.ec != std::errc() || r.ptr != key.data() + key.size()) {
        d.TypeError(Sprintf("number %s", key), &TypeNameOf<K>);
        continue;
      }
      out.insert_or_assign(k, std::move(elem));
    }
  }
}

}  // namespace json_detail

}  // namespace lm::base
