/*
 * Bridges simdjson parsing to Go-style decoding and error messages. JsonParser copies the input
 * into its own padded buffer, parses it, and hands the root value to a callback together with a
 * JsonDecoder built on that parser. The decoder keeps the first error: Note records a soft error
 * and decoding goes on, while Fail stops it. Type errors name the Go-like struct field path.
 * WriteValue re-encodes a parsed value through JsonWriter to give raw text.
 */
#include "base/json_read.h"

#include <cmath>
#include <cstring>

namespace lm::base {

namespace json_detail {
// Only A–Z are folded, so "Port" equals "pORT", but other bytes, including non-ASCII ones, must
// match exactly. Texts of different lengths are unequal at once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace json_detail

namespace {
// EMPTY and INCOMPLETE_ARRAY_OR_OBJECT share Go's end-of-input text. Any other code gives nullptr,
// so JsonError falls back to simdjson's own message.
const char* ErrorText(simdjson::error_code code) {
  using namespace simdjson;
  switch (code) {
    case EMPTY:
      return "unexpected end of JSON input";
    case INCOMPLETE_ARRAY_OR_OBJECT:
      return "unexpected end of JSON input";
    case UNCLOSED_STRING:
      return "unexpected end of JSON input (unclosed string)";
    case TAPE_ERROR:
      return "malformed JSON structure";
    case DEPTH_ERROR:
      return "exceeded max depth";
    case CAPACITY:
      return "document too large";
    case MEMALLOC:
      return "out of memory";
    case STRING_ERROR:
      return "invalid string escape";
    case T_ATOM_ERROR:
      return "invalid literal (expected true)";
    case F_ATOM_ERROR:
      return "invalid literal (expected false)";
    case N_ATOM_ERROR:
      return "invalid literal (expected null)";
    case NUMBER_ERROR:
      return "invalid number";
    case UTF8_ERROR:
      return "invalid UTF-8";
    case UNESCAPED_CHARS:
      return "control character in string";
    case INCORRECT_TYPE:
      return "value of the wrong type";
    case NUMBER_OUT_OF_RANGE:
      return "number out of range";
    case TRAILING_CONTENT:
      return "invalid character after top-level value";
    case SCALAR_DOCUMENT_AS_VALUE:
      return "scalar document used as a value";
    case OUT_OF_ORDER_ITERATION:
      return "values read out of order";
    case INSUFFICIENT_PADDING:
      return "input lacks padding";
    default:
      return nullptr;
  }
}
}  // namespace

// Every message, mapped or not, starts with "json: ".
Error JsonError(simdjson::error_code code) {
  if (const char* t = ErrorText(code)) return Errorf("json: %s", t);
  return Errorf("json: %s", simdjson::error_message(code));
}

// All three number kinds read as "number", the word used in type errors. A kind outside the switch
// gives "value".
std::string_view JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::OBJECT:
      return "object";
    case JsonKind::ARRAY:
      return "array";
    case JsonKind::INT64:
    case JsonKind::UINT64:
    case JsonKind::DOUBLE:
      return "number";
    case JsonKind::STRING:
      return "string";
    case JsonKind::BOOL:
      return "bool";
    case JsonKind::NULL_VALUE:
      return "null";
  }
  return "value";
}

// ---- the parser ----

JsonParser::JsonParser() = default;
JsonParser::~JsonParser() = default;

// The buffer is kept while n plus the padding fits. Otherwise it is replaced without copying the
// old contents. If allocation fails, cap_ is set to 0 so the next call allocates again.
Error JsonParser::Reserve(size_t n) {
  if (n + simdjson::SIMDJSON_PADDING <= cap_) return Error();
  size_t cap = n + simdjson::SIMDJSON_PADDING;
  buf_.reset(new (std::nothrow) char[cap]);
  if (!buf_) {
    cap_ = 0;
    return JsonError(simdjson::MEMALLOC);
  }
  cap_ = cap;
  return Error();
}

Error JsonParser::DecodeRoot(std::string_view json, RootFn fn, void* ctx) {
  // len_ is cleared first, so a failed Reserve, which may leave buf_ null, never pairs the old
  // length with the buffer.
  len_ = 0;
  if (Error e = Reserve(json.size())) return e;
  if (!json.empty()) std::memcpy(buf_.get(), json.data(), json.size());
  // simdjson reads up to SIMDJSON_PADDING bytes past the end. The false argument makes it parse
  // this buffer in place instead of copying it, so the padding must be present and zeroed here.
  std::memset(buf_.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  len_ = json.size();
  simdjson::error_code code = parser_.parse(buf_.get(), len_, false).error();
  // The decoder exists even when parsing fails, so that Fail can swap simdjson's code for Go's
  // scanner message.
  JsonDecoder d(*this);
  if (code) {
    d.Fail(code);
    return d.error();
  }
  // The root is the tape's second word (the first marks the document).
  fn(ctx, d, JsonValue(parser_.doc.tape.get() + 1));
  return d.error();
}

// ---- the decoder ----

namespace {
bool IsSyntaxError(simdjson::error_code code) {
  using namespace simdjson;
  switch (code) {
    case EMPTY:
    case INCOMPLETE_ARRAY_OR_OBJECT:
    case UNCLOSED_STRING:
    case TAPE_ERROR:
    case STRING_ERROR:
    case T_ATOM_ERROR:
    case F_ATOM_ERROR:
    case N_ATOM_ERROR:
    case NUMBER_ERROR:
    case UNESCAPED_CHARS:
    case TRAILING_CONTENT:
      return true;
    default:
      return false;
  }
}
}  // namespace

// If JsonSyntaxError finds no fault in the text, the generic message for the code is used instead.
void JsonDecoder::Fail(simdjson::error_code code) {
  if (stop_) return;
  // simdjson's codes are coarse; for malformed text, Go's scanner message
  // (with its offset) says what and where.
  if (parser_ && IsSyntaxError(code)) {
    if (Error e = JsonSyntaxError(parser_->input())) return Fail(e);
  }
  Fail(JsonError(code));
}

// A soft error left by Note is replaced by this fatal one. Once stopped, the first fatal error
// stays.
void JsonDecoder::Fail(Error err) {
  if (!err_ || !stop_) err_ = std::move(err);
  stop_ = true;
}

// Does not set stop_, so decoding continues after a type error and only the first one is kept.
void JsonDecoder::Note(Error err) {
  if (!err_) err_ = std::move(err);
}

// type_name is a function so the type's name is built only when the error will be kept. Beyond
// kMaxPath levels the path is cut short. Example: keys "Services" then "Port", with innermost
// record "x.Service", give "Go struct field Service.Services.Port".
void JsonDecoder::TypeError(std::string_view what, std::string (*type_name)()) {
  if (err_) return;  // only the first error is kept; skip building the text
  std::string type = type_name();
  if (depth_ == 0) {
    Note(Errorf("json: cannot unmarshal %s into Go value of type %s", what, type));
    return;
  }
  size_t n = std::min(depth_, kMaxPath);
  std::string record = path_[n - 1].record();
  if (auto dot = record.rfind('.'); dot != std::string::npos) record.erase(0, dot + 1);
  std::string field;
  for (size_t i = 0; i < n; i++) {
    if (!field.empty()) field.push_back('.');
    field.append(path_[i].key);
  }
  Note(Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, record,
              field, type));
}

// Null is never a mismatch: the target is left as it was and nothing is recorded. The result is
// always false, so callers can return it directly.
bool JsonDecoder::Mismatch(JsonValue v, std::string (*type_name)()) {
  if (!v.IsNull()) TypeError(JsonKindName(v.Kind()), type_name);
  return false;
}

// The number's text comes from GetRaw, for example "number 1.5" or "number -3".
bool JsonDecoder::NumberMismatch(JsonValue v, std::string (*type_name)()) {
  if (!v.IsNumber()) return Mismatch(v, type_name);
  // A fraction, an exponent, a sign or a size the type cannot hold: Go names
  // the number.
  TypeError(Sprintf("number %s", GetRaw(v)), type_name);
  return false;
}

// Numbers are rebuilt from their parsed values, so the output follows the writer's form, not the
// input's spelling: 1.50 is written as 1.5. The getters' results are unchecked because Kind
// already fixed the type.
void JsonDecoder::WriteValue(JsonWriter& w, JsonValue v) {
  switch (v.Kind()) {
    case JsonKind::OBJECT:
      w.BeginObject();
      for (auto [key, value] : Members(v)) {
        w.Key(key);
        WriteValue(w, value);
      }
      w.EndObject();
      return;
    case JsonKind::ARRAY:
      w.BeginArray();
      for (JsonValue e : Elements(v)) WriteValue(w, e);
      w.EndArray();
      return;
    case JsonKind::INT64: {
      int64_t x = 0;
      v.GetInt64(x);
      return w.Int(x);
    }
    case JsonKind::UINT64: {
      uint64_t x = 0;
      v.GetUint64(x);
      return w.Uint(x);
    }
    case JsonKind::DOUBLE: {
      double x = 0;
      v.GetDouble(x);
      return w.Double(x);
    }
    case JsonKind::STRING:
      return w.String(v.Text(strings_));
    case JsonKind::BOOL: {
      bool x = false;
      v.GetBool(x);
      return w.Bool(x);
    }
    case JsonKind::NULL_VALUE:
      return w.Null();
  }
}

std::string JsonDecoder::GetRaw(JsonValue v) {
  JsonWriter w;
  WriteValue(w, v);
  return w.Take();
}

// For null, the result is false and out is left unchanged.
bool JsonDecoder::GetRawObject(JsonValue v, std::string& out, std::string (*type_name)()) {
  if (!v.IsObject()) return Mismatch(v, type_name);
  out = GetRaw(v);
  return true;
}

}  // namespace lm::base
