// printf-style formatting with the verbs and forms of the Go fmt package:
//
//   %v  default form        %+v  same          %#v  field-by-field debug form
//   %s  text                %q   double-quoted text with Go escapes (%+q ASCII only)
//   %d  decimal             %x %X hex (numbers, texts, bytes)   %o %b %c %U
//   %t  true/false          %f %e %g  (with width and precision, e.g. %.1f)
//   %T  type name           %w  an error, printed like %v (Errorf keeps it as the cause)
//   %%  a percent sign
//
// Flags "+-# 0", widths and precisions work as in Go (padding counts runes).
// Mismatches print like Go: "%!d(string=hi)", "%!v(MISSING)", "%!(EXTRA int=1)",
// "%!(NOVERB)".
//
// Values of any type can be passed. Besides the built-in kinds (booleans,
// integers, floats, texts, byte vectors, errors, std::chrono durations,
// std::optional, std::vector, std::map, enums), a type takes part by declaring
// any of these members:
//
//   std::string String() const;                         // %v %s %q %x %X
//   std::string GoString() const;                       // %#v
//   void Format(lm::base::FmtState& s, char verb) const; // full control
//   static constexpr std::string_view kTypeName = "ipn.Prefs";   // %T
//
// or, for enums and types one cannot change, the free functions ToString(x) and
// ToGoString(x), found by argument-dependent lookup. Without a kTypeName, %T
// prints the C++ type with the "lm::" namespace dropped and "::" as ".", so
// lm::ipn::Prefs prints as "ipn.Prefs".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace lm::base {

// The state of one verb being formatted, handed to a type's Format member.
class FmtState {
 public:
  explicit FmtState(std::string& out) : out_(out) {}

  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none

  // Appends text as is.
  void Write(std::string_view s) { out_.append(s); }
  // Appends text padded to the width (spaces, or zeros with the 0 flag), on the
  // left or, with the - flag, on the right.
  void Pad(std::string_view s);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

class Arg;

namespace fmt_detail {

template <class T>
concept HasFormat = requires(const T& v, FmtState& s) {
  v.Format(s, 'v');
};
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasGoStringMember = requires(const T& v) {
  { v.GoString() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasToGoString = requires(const T& v) {
  { ToGoString(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTypeName = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Type names for %T.
std::string Demangle(const char* mangled);
template <class T>
std::string TypeName();

// Per-type operations for values that are not formatted inline. format
// returns false when the verb does not suit the value.
struct CustomVT {
  bool (*format)(FmtState& s, char verb, const void* p);
  std::string (*type_name)();
};

// Formats a custom value (one with hooks) for `verb`; returns false when the
// verb does not suit the value (the caller prints the %!verb(type=value) form).
template <class T>
bool FormatCustom(FmtState& s, char verb, const T& v);

}  // namespace fmt_detail

// One argument of a formatting call: a small view of the value. Scalars and
// texts are copied in; other values are referred to and must outlive the call.
class Arg {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kCustom };

  Arg() : kind_(Kind::kNil) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}                   // NOLINT
  Arg(bool v) : kind_(Kind::kBool), type_("bool") { b_ = v; }  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v)
      : type_(IntTypeName<T>()) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  Arg(float v) : kind_(Kind::kFloat), bits_(32), type_("float32") { f_ = v; }   // NOLINT
  Arg(double v) : kind_(Kind::kFloat), bits_(64), type_("float64") { f_ = v; }  // NOLINT
  Arg(const char* s) : Arg(s ? std::string_view(s) : std::string_view()) {}     // NOLINT
  Arg(std::string_view s) : kind_(Kind::kString), type_("string") { s_ = s; }   // NOLINT
  Arg(const std::string& s) : Arg(std::string_view(s)) {}                       // NOLINT
  Arg(const std::vector<uint8_t>& b)                                            // NOLINT
      : kind_(Kind::kBytes), type_("[]uint8") {
    s_ = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Arg(std::span<const uint8_t> b) : kind_(Kind::kBytes), type_("[]uint8") {  // NOLINT
    s_ = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Arg(const Error& e)
      : kind_(e ? Kind::kError : Kind::kNil), type_("*errors.errorString") {  // NOLINT
    err_ = &e;
  }
  // Any other type: formatted through its hooks or its kind (see the top of
  // this file).
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
           !std::is_same_v<T, Error> && !std::is_same_v<T, std::vector<uint8_t>> &&
           !std::is_pointer_v<T>) Arg(const T& v)
      : kind_(Kind::kCustom) {  // NOLINT
    p_ = &v;
    vt_ = &kVT<T>;
  }

  Kind kind() const { return kind_; }
  // The Go-style type name, as %T prints it.
  std::string TypeName() const;

  // Formats the value for one verb into s. Returns false when the verb does
  // not suit the value.
  bool FormatTo(FmtState& s, char verb) const;

  // Accessors used by formatting code.
  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  int float_bits() const { return bits_; }
  std::string_view as_string() const { return s_; }
  const Error* as_error() const { return kind_ == Kind::kError ? err_ : nullptr; }

 private:
  template <class T>
  static constexpr const char* IntTypeName() {
    if constexpr (std::is_same_v<T, char>)
      return "uint8";
    else if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return "int8";
      else if constexpr (sizeof(T) == 2)
        return "int16";
      else if constexpr (std::is_same_v<T, int>)
        return "int";
      else if constexpr (sizeof(T) == 4)
        return "int32";
      else
        return "int64";
    } else {
      if constexpr (sizeof(T) == 1)
        return "uint8";
      else if constexpr (sizeof(T) == 2)
        return "uint16";
      else if constexpr (std::is_same_v<T, unsigned>)
        return "uint";
      else if constexpr (sizeof(T) == 4)
        return "uint32";
      else
        return "uint64";
    }
  }

  template <class T>
  static bool FormatThunk(FmtState& s, char verb, const void* p) {
    return fmt_detail::FormatCustom(s, verb, *static_cast<const T*>(p));
  }
  template <class T>
  static constexpr fmt_detail::CustomVT kVT{&FormatThunk<T>, &fmt_detail::TypeName<T>};

  Kind kind_;
  uint8_t bits_ = 0;
  const char* type_ = nullptr;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_ = 0;
    double f_;
    const Error* err_;
    const void* p_;
  };
  std::string_view s_;
  const fmt_detail::CustomVT* vt_ = nullptr;
};

using Args = std::span<const Arg>;

// Appends the formatted text to out.
void Appendf(std::string& out, std::string_view format, Args args);
std::string Sprintfv(std::string_view format, Args args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintfv(format, {});
  } else {
    const Arg args[] = {Arg(a)...};
    return Sprintfv(format, args);
  }
}

// An error whose text is the formatted text. The first argument matched by %w
// (an Error) becomes the cause, so Is() sees through the wrapping.
Error Errorfv(std::string_view format, Args args);
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Errorfv(format, {});
  } else {
    const Arg args[] = {Arg(a)...};
    return Errorfv(format, args);
  }
}

// Go's strconv.Quote: a double-quoted text with backslash escapes for quotes,
// backslashes, control and non-printable characters and invalid UTF-8 bytes.
std::string Quote(std::string_view s);
// The same, with every non-ASCII character escaped too (%+q).
std::string QuoteASCII(std::string_view s);
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);
// Whether a Unicode code point is printable in Go's sense (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// A duration in Go's form: "1.5s", "100ms", "2m0s", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// ---- implementation details of the templates above ----

namespace fmt_detail {

template <class T>
std::string TypeName() {
  if constexpr (HasTypeName<T>) {
    return std::string(T::kTypeName);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (IsDuration<T>::value) {
    return "time.Duration";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Error>) {
    return Arg(T{}).TypeName();
  } else {
    return Demangle(typeid(T).name());
  }
}

// Writes the standard "%!verb(type=value)" form for a verb that does not suit.
// (Also used for the elements of lists and maps.)
void BadVerb(FmtState& s, char verb, const Arg& a);
// Formats a text value for a text verb (v s q x X); false when the verb is not one.
bool FormatText(FmtState& s, char verb, std::string_view text);
// Lists and maps.
void OpenList(FmtState& s, bool sharp, const std::string& type_name);
void CloseList(FmtState& s, bool sharp);

template <class T>
bool FormatCustom(FmtState& s, char verb, const T& v) {
  if constexpr (HasFormat<T>) {
    v.Format(s, verb);
    return true;
  } else {
    if (verb == 'v' && s.sharp) {
      if constexpr (HasGoStringMember<T>) {
        s.Write(v.GoString());
        return true;
      } else if constexpr (HasToGoString<T>) {
        s.Write(ToGoString(v));
        return true;
      }
    }
    if constexpr (IsOptional<T>::value) {
      if (!v.has_value()) {
        if (verb != 'v') return false;
        s.Pad("<nil>");
        return true;
      }
      return Arg(*v).FormatTo(s, verb);
    } else if constexpr (IsDuration<T>::value) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
      if (verb == 'd' || (verb == 'v' && s.sharp)) return Arg(int64_t(ns.count())).FormatTo(s, 'd');
      return FormatText(s, verb, FormatDuration(ns));
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
      FmtState inner(s.out());
      inner.plus = s.plus;
      inner.sharp = s.sharp;
      inner.width = s.width;
      inner.prec = s.prec;
      inner.zero = s.zero;
      inner.minus = s.minus;
      inner.space = s.space;
      bool sharp = s.sharp && verb == 'v';
      if constexpr (IsVector<T>::value) {
        OpenList(s, sharp, TypeName<T>());
        bool first = true;
        for (const auto& e : v) {
          if (!first) s.Write(sharp ? ", " : " ");
          first = false;
          Arg a(e);
          if (!a.FormatTo(inner, verb)) BadVerb(inner, verb, a);
        }
      } else {
        OpenList(s, sharp, TypeName<T>());
        bool first = true;
        for (const auto& [k, val] : v) {
          if (!first) s.Write(sharp ? ", " : " ");
          first = false;
          Arg ka(k), va(val);
          if (!ka.FormatTo(inner, verb)) BadVerb(inner, verb, ka);
          s.Write(":");
          if (!va.FormatTo(inner, verb)) BadVerb(inner, verb, va);
        }
      }
      CloseList(s, sharp);
      return true;
    } else if constexpr (HasStringMember<T> || HasToString<T>) {
      bool text_verb = verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
      if (text_verb) {
        if constexpr (HasStringMember<T>)
          return FormatText(s, verb, v.String());
        else
          return FormatText(s, verb, ToString(v));
      }
      if constexpr (std::is_enum_v<T>) {
        return Arg(static_cast<std::underlying_type_t<T>>(v)).FormatTo(s, verb);
      }
      return false;
    } else if constexpr (std::is_enum_v<T>) {
      return Arg(static_cast<std::underlying_type_t<T>>(v)).FormatTo(s, verb);
    } else {
      return false;
    }
  }
}

}  // namespace fmt_detail

}  // namespace lm::base
