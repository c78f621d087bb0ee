#include "base/json_read.h"

#include <cmath>

namespace lm::base {

namespace json_detail {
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

Error JsonError(simdjson::error_code code) {
  if (const char* t = ErrorText(code)) return Errorf("json: %s", t);
  return Errorf("json: %s", simdjson::error_message(code));
}

std::string_view JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::object:
      return "object";
    case JsonKind::array:
      return "array";
    case JsonKind::number:
      return "number";
    case JsonKind::string:
      return "string";
    case JsonKind::boolean:
      return "bool";
    case JsonKind::null:
      return "null";
  }
  return "value";
}

// ---- the parser ----

JsonParser::JsonParser() = default;
JsonParser::~JsonParser() = default;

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

Error JsonParser::Iterate(std::string_view json) {
  len_ = 0;
  if (Error e = Reserve(json.size())) return e;
  if (!json.empty()) std::memcpy(buf_.get(), json.data(), json.size());
  std::memset(buf_.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  len_ = json.size();
  if (auto e = parser_.iterate(buf_.get(), len_, cap_).get(doc_)) {
    JsonDecoder d(this);
    d.Fail(e);
    return d.error();
  }
  return Error();
}

Error JsonParser::DecodeRoot(std::string_view json, RootFn fn, void* ctx) {
  if (Error e = Iterate(json)) return e;
  JsonDecoder d(this);
  JsonKind kind;
  if (auto e = doc_.type().get(kind)) {
    d.Fail(e);
    return d.error();
  }
  if (kind == JsonKind::object || kind == JsonKind::array) {
    JsonValue root;
    if (auto e = doc_.get_value().get(root)) {
      d.Fail(e);
      return d.error();
    }
    fn(ctx, d, root);
    if (!d.stopped()) CheckEnd(d);
    return d.error();
  }
  // A text, number, boolean or null at the top: simdjson reads those only as
  // array elements, so decode the single element of "[" json "]". Errors
  // speak of the input as given.
  if (Error e = JsonSyntaxError(json)) {
    d.Fail(e);
    return d.error();
  }
  std::string wrapped;
  wrapped.reserve(json.size() + 2);
  wrapped.append("[").append(json).append("]");
  if (Error e = Iterate(wrapped)) return e;
  JsonArray arr;
  if (auto e = doc_.get_array().get(arr)) {
    d.Fail(e);
    return d.error();
  }
  size_t count = 0;
  for (auto er : arr) {
    JsonValue v;
    if (auto e = std::move(er).get(v)) {
      d.Fail(e);
      break;
    }
    if (++count > 1) {
      d.Fail(simdjson::TRAILING_CONTENT);
      break;
    }
    fn(ctx, d, v);
    if (d.stopped()) break;
  }
  if (!d.stopped()) CheckEnd(d);
  return d.error();
}

void JsonParser::CheckEnd(JsonDecoder& d) {
  // After the root value, the document's remaining text must be white space.
  std::string_view rest;
  if (auto e = doc_.raw_json().get(rest)) return d.Fail(e);
  const char* p = rest.data() + rest.size();
  const char* end = buf_.get() + len_;
  for (; p < end; p++) {
    if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') {
      return d.Fail(simdjson::TRAILING_CONTENT);
    }
  }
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

void JsonDecoder::Fail(simdjson::error_code code) {
  if (stop_) return;
  // simdjson's codes are coarse; for malformed text, Go's scanner message
  // (with its offset) says what and where.
  if (parser_ && IsSyntaxError(code)) {
    if (Error e = JsonSyntaxError(parser_->input())) return Fail(e);
  }
  Fail(JsonError(code));
}

void JsonDecoder::Fail(Error err) {
  // Malformed input outranks a value noted before it (Go checks the syntax of
  // the whole input before decoding any of it).
  if (!err_ || !stop_) err_ = std::move(err);
  stop_ = true;
}

void JsonDecoder::Note(Error err) {
  if (!err_) err_ = std::move(err);
}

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

std::optional<JsonKind> JsonDecoder::Kind(JsonValue& v) {
  JsonKind k;
  if (auto e = v.type().get(k)) {
    Fail(e);
    return std::nullopt;
  }
  return k;
}

namespace {
// The number as written, for "number 1.5" in error texts.
std::string NumberText(JsonValue& v) {
  std::string_view t = v.raw_json_token();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' ||
                        t.back() == '\t' || t.back() == ',' || t.back() == '}' || t.back() == ']'))
    t.remove_suffix(1);
  return std::string(t);
}
}  // namespace

// Checks v's kind for a getter: true when it is `want`; false after consuming
// a null or noting a type error.
bool JsonDecoder::Mismatch(JsonValue& v, simdjson::error_code e, JsonKind want,
                           std::string (*type_name)()) {
  if (e != simdjson::INCORRECT_TYPE) {
    Fail(e);
    return false;
  }
  auto k = Kind(v);
  if (!k) return false;
  if (*k == JsonKind::null) {
    if (!IsNull(v)) Fail(simdjson::N_ATOM_ERROR);
  } else if (*k == want) {
    // The right kind that simdjson still refuses: a malformed literal.
    Fail(simdjson::TAPE_ERROR);
  } else {
    TypeError(JsonKindName(*k), type_name);
  }
  return false;
}

bool JsonDecoder::GetString(JsonValue& v, std::string_view& out, std::string (*type_name)()) {
  auto e = v.get_string().get(out);
  return e == simdjson::SUCCESS || Mismatch(v, e, JsonKind::string, type_name);
}

bool JsonDecoder::GetBool(JsonValue& v, bool& out, std::string (*type_name)()) {
  auto e = v.get_bool().get(out);
  return e == simdjson::SUCCESS || Mismatch(v, e, JsonKind::boolean, type_name);
}

bool JsonDecoder::NumberMismatch(JsonValue& v, simdjson::error_code e, std::string (*type_name)()) {
  if (e == simdjson::INCORRECT_TYPE) {
    auto k = Kind(v);
    if (!k) return false;
    if (*k != JsonKind::number) return Mismatch(v, e, JsonKind::number, type_name);
  } else if (e != simdjson::NUMBER_OUT_OF_RANGE && e != simdjson::SUCCESS) {
    Fail(e);
    return false;
  }
  // A fraction, an exponent, a sign or a size the type cannot hold: Go names
  // the number. It must still be a well-formed number.
  if (e != simdjson::SUCCESS) {
    double dv;
    if (auto e2 = v.get_double().get(dv); e2 && e2 != simdjson::NUMBER_OUT_OF_RANGE) {
      Fail(e2);
      return false;
    }
  }
  TypeError(Sprintf("number %s", NumberText(v)), type_name);
  return false;
}

bool JsonDecoder::GetInt(JsonValue& v, int64_t& out, int64_t min, int64_t max,
                         std::string (*type_name)()) {
  int64_t x;
  auto e = v.get_int64().get(x);
  if (e == simdjson::SUCCESS && x >= min && x <= max) {
    out = x;
    return true;
  }
  return NumberMismatch(v, e, type_name);
}

bool JsonDecoder::GetUint(JsonValue& v, uint64_t& out, uint64_t max, std::string (*type_name)()) {
  uint64_t x;
  auto e = v.get_uint64().get(x);
  if (e == simdjson::SUCCESS && x <= max) {
    out = x;
    return true;
  }
  return NumberMismatch(v, e, type_name);
}

bool JsonDecoder::GetDouble(JsonValue& v, double& out, double max_abs, std::string (*type_name)()) {
  double x;
  auto e = v.get_double().get(x);
  if (e == simdjson::SUCCESS && std::fabs(x) <= max_abs) {
    out = x;
    return true;
  }
  return NumberMismatch(v, e, type_name);
}

bool JsonDecoder::GetObject(JsonValue& v, JsonObject& out, std::string (*type_name)()) {
  auto e = v.get_object().get(out);
  return e == simdjson::SUCCESS || Mismatch(v, e, JsonKind::object, type_name);
}

bool JsonDecoder::GetArray(JsonValue& v, JsonArray& out, std::string (*type_name)()) {
  auto e = v.get_array().get(out);
  return e == simdjson::SUCCESS || Mismatch(v, e, JsonKind::array, type_name);
}

bool JsonDecoder::GetRawObject(JsonValue& v, std::string_view& out, std::string (*type_name)()) {
  auto k = Kind(v);
  if (!k) return false;
  if (*k != JsonKind::object)
    return Mismatch(v, simdjson::INCORRECT_TYPE, JsonKind::object, type_name);
  return GetRaw(v, out);
}

size_t JsonDecoder::RoomFor(const char* first, const char* here, size_t n) const {
  if (!parser_ || !first || here <= first || n == 0) return n;
  std::string_view in = parser_->input();
  const char* end = in.data() + in.size();
  if (here < in.data() || here > end) return n;
  size_t per = std::max<size_t>(1, static_cast<size_t>(here - first) / n);
  return static_cast<size_t>(end - here) / per + 1;
}

bool JsonDecoder::GetKey(simdjson::ondemand::field& f, std::string_view& out) {
  // Keys without escapes are read in place; the input holds a closing quote.
  const char* p = f.key().raw();
  const char* q = p;
  while (*q != '"' && *q != '\\') q++;
  if (*q == '"') {
    out = std::string_view(p, static_cast<size_t>(q - p));
    return true;
  }
  if (auto e = f.unescaped_key().get(out)) {
    Fail(e);
    return false;
  }
  return true;
}

bool JsonDecoder::GetRaw(JsonValue& v, std::string_view& out) {
  auto k = Kind(v);
  if (!k) return false;
  auto trim = [](std::string_view t) {
    while (!t.empty() &&
           (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
      t.remove_suffix(1);
    return t;
  };
  if (*k == JsonKind::object) {
    JsonObject o;
    if (auto e = v.get_object().get(o)) return Fail(e), false;
    if (auto e = o.raw_json().get(out)) return Fail(e), false;
    out = trim(out);
    return true;
  }
  if (*k == JsonKind::array) {
    JsonArray a;
    if (auto e = v.get_array().get(a)) return Fail(e), false;
    if (auto e = a.raw_json().get(out)) return Fail(e), false;
    out = trim(out);
    return true;
  }
  // Scalars: the token as written, then consume it by reading it.
  std::string_view t = v.raw_json_token();
  simdjson::error_code e = simdjson::SUCCESS;
  switch (*k) {
    case JsonKind::string: {
      std::string_view s;
      e = v.get_string().get(s);
      break;
    }
    case JsonKind::number: {
      double x;
      e = v.get_double().get(x);
      break;
    }
    case JsonKind::boolean: {
      bool b;
      e = v.get_bool().get(b);
      break;
    }
    default: {
      bool n;
      e = v.is_null().get(n);
    }
  }
  if (e) return Fail(e), false;
  // The token runs to the next structural character; drop trailing spaces.
  out = trim(t);
  return true;
}

}  // namespace lm::base
