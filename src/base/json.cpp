/*
 * Produces JSON text in the manner of Go's encoding/json: string escaping with an
 * eight-bytes-at-a-time scan, Go's float formatting, a streaming JsonWriter that checks structure,
 * a scanner that validates or replays raw JSON text, and standard base64. JsonWriter writes into
 * buf_ through a pointer from Room and then sets len_ to the new end; its value and key methods
 * check the open levels on stack_ before writing, which decides commas, line breaks and balance.
 * Only the first error is kept, and later calls return early once it is set. Raw and
 * JsonSyntaxError share ScanJson, which drives a sink with Open, Close, Key and Token events.
 */
#include "base/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/fmt.h"
#include "base/utf8.h"

namespace lm::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each byte, whether string escaping must look at it, one table per
// combination of (escape_html, checking bytes >= 0x80).
using EscapeTable = std::array<bool, 256>;
// Control bytes, the quote and the backslash are always marked, html adds <, > and &, and high
// marks every byte from 0x80 up so that multi-byte UTF-8 reaches the decoding branch of EscapeTo.
constexpr EscapeTable MakeEscapeTable(bool html, bool high) {
  EscapeTable t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  if (html) t['<'] = t['>'] = t['&'] = true;
  if (high) {
    for (int c = 0x80; c < 0x100; c++) t[c] = true;
  }
  return t;
}
// Indexed as [escape_html][check_high] and built at compile time, so EscapeTo picks its table once
// per call.
constexpr EscapeTable kEscape[2][2] = {
    {MakeEscapeTable(false, false), MakeEscapeTable(false, true)},
    {MakeEscapeTable(true, false), MakeEscapeTable(true, true)}};

char* PutUnicodeEscape(char* p, unsigned v) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(v >> 12) & 0xF];
  p[3] = kHex[(v >> 8) & 0xF];
  p[4] = kHex[(v >> 4) & 0xF];
  p[5] = kHex[v & 0xF];
  return p + 6;
}

// The most bytes EscapeTo writes for s: quotes and six per input byte.
size_t MaxEscaped(std::string_view s) {
  return 2 + 6 * s.size();
}

// For eight bytes read as a little-endian word, the top bit of each byte that
// needs a look by EscapeTo (as its escape table says); bits above the first
// such byte may be set wrongly, so only the lowest set bit is to be trusted.
uint64_t SpecialBytes(uint64_t w, bool html, bool high) {
  // zero_bytes sets the top bit of each zero byte of v, and XOR with a character repeated across
  // the word turns matching bytes into zeros. The first term does the same for bytes below 0x20:
  // 0x1F - 0x20 borrows and sets bit 7, and ~w keeps that bit only when the byte had no top bit of
  // its own.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_bytes = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto equal_bytes = [&](unsigned char c) { return zero_bytes(w ^ (kOnes * c)); };
  uint64_t m = ((w - kOnes * 0x20) & ~w & kHigh)  // control characters
               | equal_bytes('"') | equal_bytes('\\');
  if (html) m |= equal_bytes('<') | equal_bytes('>') | equal_bytes('&');
  // When high is set, every byte with its top bit set is marked, matching the high half of the
  // table.
  if (high) m |= w & kHigh;
  return m;
}

// Writes s as a JSON string literal at p; returns the end.
char* EscapeTo(char* p, std::string_view s, const JsonOptions& opts) {
  // Bytes of 0x80 and up need decoding only when one of these two options might rewrite them;
  // otherwise they are copied as plain bytes.
  const bool check_high = opts.escape_invalid_utf8 || opts.escape_line_separators;
  const EscapeTable& special = kEscape[opts.escape_html][check_high];
  *p++ = '"';
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
    // Plain bytes: eight at a time while there are eight (copied whole; the
    // room for escapes takes any bytes past the first special one), then one
    // at a time.
    if constexpr (std::endian::native == std::endian::little) {
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, b + i, 8);
        std::memcpy(p, &w, 8);
        uint64_t m = SpecialBytes(w, opts.escape_html, check_high);
        if (m != 0) {
          // For example, with "abc\"defg" the lowest set bit of m is bit 31, the top bit of byte
          // 3, so k = 3, p and i move past "abc", and the quote is handled below.
          size_t k = static_cast<size_t>(std::countr_zero(m)) / 8;  // the first special byte
          p += k;
          i += k;
          break;
        }
        p += 8;
        i += 8;
      }
    }
    while (i < n && !special[b[i]]) *p++ = static_cast<char>(b[i++]);
    // Reaching n means every byte was copied; otherwise b[i] is a byte the table marks.
    if (i == n) break;
    unsigned char c = b[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          *p++ = '\\', *p++ = '"';
          break;
        case '\\':
          *p++ = '\\', *p++ = '\\';
          break;
        case '\n':
          *p++ = '\\', *p++ = 'n';
          break;
        case '\r':
          *p++ = '\\', *p++ = 'r';
          break;
        case '\t':
          *p++ = '\\', *p++ = 't';
          break;
        default:
          p = PutUnicodeEscape(p, c);
      }
      i++;
      continue;
    }
    auto [r, width] = utf8::Decode(s, i);
    if (r == utf8::kRuneError && width == 1 && opts.escape_invalid_utf8) {
      p = PutUnicodeEscape(p, 0xFFFD);
    } else if ((r == 0x2028 || r == 0x2029) && opts.escape_line_separators) {
      p = PutUnicodeEscape(p, r);
    } else {
      std::memcpy(p, b + i, width);
      p += width;
    }
    i += width;
  }
  *p++ = '"';
  return p;
}

// Writes v as Go writes a float64 (bits 64) or float32 (bits 32); returns the
// end. At most 32 bytes.
char* FloatTo(char* out, double v, int bits) {
  // Go's rule for choosing the exponent form is magnitudes below 1e-6 or at least 1e21, and zero
  // always takes the plain form. For bits 32 the comparison runs in float, so a float32 is judged
  // by its own value.
  double abs = std::fabs(v);
  bool exp_form = false;
  if (abs != 0) {
    if (bits == 32) {
      float fa = static_cast<float>(abs);
      exp_form = fa < 1e-6f || fa >= 1e21f;
    } else {
      exp_form = abs < 1e-6 || abs >= 1e21;
    }
  }
  char buf[64];
  // Shortest round-trip digits in scientific form. Converting as float gives float32's shortest
  // digits, e.g. 0.1f gives "1e-01" and not the longer digits of the same value held as a double.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  char* p = out;
  auto put = [&](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  if (exp_form) {
    // Go writes e-07 as e-7 (two-digit negative exponents lose their zero).
    size_t m = sci.size();
    // For example, "1e-07" becomes "1e-7", while "1e-300" and "1e+21" are kept as they are.
    if (m >= 4 && sci[m - 4] == 'e' && sci[m - 3] == '-' && sci[m - 2] == '0') {
      put(sci.substr(0, m - 2));
      *p++ = sci[m - 1];
    } else {
      put(sci);
    }
    return p;
  }
  // Plain form from the shortest digits: d.ddde±x -> digits and exponent.
  size_t k = 0;
  if (sci[0] == '-') {
    *p++ = '-';
    k = 1;
  }
  char digits[32];
  int nd = 0;
  size_t e = sci.find('e');
  // Collects the mantissa digits without the point, e.g. "1.2345e+02" gives digits 12345, nd 5,
  // then exp 2.
  for (; k < e; k++) {
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so the plus is skipped, while a '-' is parsed as
  // part of the number.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The decimal point sits after digit index exp.
  if (exp < 0) {
    put("0.");
    std::memset(p, '0', static_cast<size_t>(-exp - 1));
    p += -exp - 1;
    put(std::string_view(digits, static_cast<size_t>(nd)));
  } else if (nd <= exp + 1) {
    put(std::string_view(digits, static_cast<size_t>(nd)));
    std::memset(p, '0', static_cast<size_t>(exp + 1 - nd));
    p += exp + 1 - nd;
  } else {
    put(std::string_view(digits, static_cast<size_t>(exp + 1)));
    *p++ = '.';
    put(std::string_view(digits + exp + 1, static_cast<size_t>(nd - exp - 1)));
  }
  return p;
}

}  // namespace

namespace json_detail {
// Quotes one byte for scanner error messages. The single quote is escaped and the double quote is
// not, which is the reverse of what Quote does. Other bytes reuse Quote's escaping with its double
// quotes removed, e.g. a newline gives '\n'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}
}  // namespace json_detail

namespace {
using json_detail::QuoteChar;
}  // namespace

// ---- strings and numbers ----

void AppendJsonString(std::string& out, std::string_view s, const JsonOptions& opts) {
  // Grows out to the worst case, writes in place, then trims to the end EscapeTo returns.
  size_t old = out.size();
  out.resize(old + MaxEscaped(s));
  char* end = EscapeTo(out.data() + old, s, opts);
  out.resize(static_cast<size_t>(end - out.data()));
}

void AppendJsonFloat(std::string& out, double v, int bits) {
  char buf[40];
  out.append(buf, FloatTo(buf, v, bits));
}

// ---- the writer ----

JsonWriter::JsonWriter(JsonOptions opts) : opts_(std::move(opts)) {
  // Either an indent or a prefix turns on line breaks; with both empty the output is compact.
  indenting_ = !opts_.indent.empty() || !opts_.prefix.empty();
}

void JsonWriter::Grow(size_t n) {
  // Each growth at least doubles the buffer, so many small writes stay cheap, and the first growth
  // allocates at least 256 bytes.
  size_t want = std::max(len_ + n, 2 * buf_.size());
  buf_.resize(std::max<size_t>(want, 256));
}

void JsonWriter::Fail(Error err) {
  // A null err is ignored, and an error already kept is never replaced.
  if (!err_ && err) err_ = std::move(err);
}

Error JsonWriter::Finish() {
  if (err_) return err_;
  // For example, two BeginObject calls and one EndObject give "json: unbalanced structure: 1
  // unclosed object(s)". The kind named is that of the innermost open level.
  if (!stack_.empty()) {
    Fail(Errorf("json: unbalanced structure: %d unclosed %s", stack_.size(),
                stack_.back().object ? "object(s)" : "array(s)"));
  } else if (!done_) {
    Fail(Error("json: no value written"));
  }
  return err_;
}

std::string JsonWriter::Take() {
  // Trims the spare room so the string holds exactly the output. The clear gives the moved-from
  // buffer a known empty state before the writer is reused.
  buf_.resize(len_);
  std::string s = std::move(buf_);
  buf_.clear();
  Reset();
  return s;
}

void JsonWriter::Reset() {
  len_ = 0;
  // Options are left as they are, so the writer can build a new value with the same settings.
  err_ = Error();
  stack_.clear();
  done_ = false;
}

// Each line starts with the prefix and then one indent per level, e.g. depth 2 with indent "  "
// gives a newline, the prefix and four spaces.
void JsonWriter::NewLine(size_t depth) {
  Put('\n');
  Put(opts_.prefix);
  for (size_t i = 0; i < depth; i++) Put(opts_.indent);
}

void JsonWriter::PutString(std::string_view s) {
  // len_ is set from EscapeTo's end, so any reserved bytes past it stay unused room.
  char* p = Room(MaxEscaped(s));
  len_ = static_cast<size_t>(EscapeTo(p, s, opts_) - buf_.data());
}

// In an object the comma and line break were already written with the key, so a value only clears
// key_written. In an array the value writes its own separator. At the top level only one value is
// allowed once done_ is set.
bool JsonWriter::CheckBeforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      Fail(Error("json: unbalanced structure: a second top-level value"));
      return false;
    }
    return true;
  }
  Level& l = stack_.back();
  if (l.object) {
    if (!l.key_written) {
      Fail(Error("json: unbalanced structure: object member without a key"));
      return false;
    }
    l.key_written = false;
    return true;
  }
  // NewLine at stack_.size() indents members one level deeper than their bracket.
  if (l.has_members) Put(',');
  l.has_members = true;
  if (indenting_) NewLine(stack_.size());
  return true;
}

bool JsonWriter::CheckBeforeKey() {
  if (err_) return false;
  if (stack_.empty() || !stack_.back().object) {
    Fail(Error("json: unbalanced structure: key outside an object"));
    return false;
  }
  Level& l = stack_.back();
  // A second key in a row would leave the first key without a value.
  if (l.key_written) {
    Fail(Error("json: unbalanced structure: key without a value"));
    return false;
  }
  if (l.has_members) Put(',');
  l.has_members = true;
  l.key_written = true;
  if (indenting_) NewLine(stack_.size());
  return true;
}

void JsonWriter::Key(std::string_view key) {
  if (!BeforeKey()) return;
  PutString(key);
  Put(indenting_ ? std::string_view(": ") : std::string_view(":"));
}

void JsonWriter::BeginObject() {
  if (!BeforeValue()) return;
  Put('{');
  stack_.push_back({true, false, false});
}

void JsonWriter::BeginArray() {
  if (!BeforeValue()) return;
  Put('[');
  stack_.push_back({false, false, false});
}

void JsonWriter::EndObject() {
  if (err_) return;
  if (stack_.empty() || !stack_.back().object) {
    Fail(Error(stack_.empty() ? "json: unbalanced structure: '}' closes nothing"
                              : "json: unbalanced structure: '}' closes an array"));
    return;
  }
  if (stack_.back().key_written) {
    Fail(Error("json: unbalanced structure: key without a value"));
    return;
  }
  // The closing bracket gets its own line at the outer depth only when the container has members,
  // so empty containers print as {} or [] even when indenting.
  bool had = stack_.back().has_members;
  stack_.pop_back();
  if (had && indenting_) NewLine(stack_.size());
  Put('}');
  AfterValue();
}

void JsonWriter::EndArray() {
  if (err_) return;
  if (stack_.empty() || stack_.back().object) {
    Fail(Error(stack_.empty() ? "json: unbalanced structure: ']' closes nothing"
                              : "json: unbalanced structure: ']' closes an object"));
    return;
  }
  bool had = stack_.back().has_members;
  stack_.pop_back();
  if (had && indenting_) NewLine(stack_.size());
  Put(']');
  AfterValue();
}

void JsonWriter::String(std::string_view s) {
  if (!BeforeValue()) return;
  PutString(s);
  AfterValue();
}

void JsonWriter::Int(int64_t v) {
  if (!BeforeValue()) return;
  char* p = Room(24);
  // 24 bytes hold the 20 characters of the most negative int64 and of the largest uint64.
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - buf_.data());
  AfterValue();
}

void JsonWriter::Uint(uint64_t v) {
  if (!BeforeValue()) return;
  char* p = Room(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - buf_.data());
  AfterValue();
}

void JsonWriter::Double(double v) {
  if (err_) return;
  // NaN and infinities fail before BeforeValue, so nothing is written for them.
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Errorf("json: unsupported value: %s", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  if (!BeforeValue()) return;
  len_ = static_cast<size_t>(FloatTo(Room(40), v, 64) - buf_.data());
  AfterValue();
}

void JsonWriter::Float(float v) {
  if (err_) return;
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Errorf("json: unsupported value: %s", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  if (!BeforeValue()) return;
  // Bits 32 makes FloatTo use float32's shortest digits, so 0.1f prints as 0.1.
  len_ = static_cast<size_t>(FloatTo(Room(40), v, 32) - buf_.data());
  AfterValue();
}

void JsonWriter::Bool(bool v) {
  if (!BeforeValue()) return;
  Put(v ? std::string_view("true") : std::string_view("false"));
  AfterValue();
}

void JsonWriter::Null() {
  if (!BeforeValue()) return;
  Put("null");
  AfterValue();
}

// ---- raw values ----

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Scans one JSON value of raw text for Raw(); reports Go's scanner messages.
class RawScanner {
 public:
  explicit RawScanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos < s_.size() && IsSpace(s_[pos])) pos++;
  }
  bool AtEnd() const { return pos >= s_.size(); }
  char Peek() const { return s_[pos]; }

  // An error at the current byte while looking for `context`.
  Error Unexpected(std::string_view context) const {
    if (AtEnd()) return Error("unexpected end of JSON input");
    return Errorf("invalid character %s %s", QuoteChar(static_cast<unsigned char>(s_[pos])),
                  context);
  }

  // Scans a string token starting at the opening quote; returns it with quotes.
  Result<std::string_view> StringToken() {
    // Only checks the token, without decoding it: escapes are validated, and bytes of 0x80 and up
    // pass through without any UTF-8 check.
    size_t start = pos++;
    while (true) {
      if (AtEnd()) return Error("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        pos++;
        return s_.substr(start, pos - start);
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c == '\\') {
        pos++;
        if (AtEnd()) return Error("unexpected end of JSON input");
        char e = s_[pos];
        if (e == 'u') {
          for (int k = 0; k < 4; k++) {
            pos++;
            if (AtEnd()) return Error("unexpected end of JSON input");
            if (!std::isxdigit(static_cast<unsigned char>(s_[pos])))
              return Unexpected("in \\u hexadecimal character escape");
          }
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          return Unexpected("in string escape code");
        }
      }
      // Steps past the byte looked at last: an ordinary byte, the escape letter or the fourth hex
      // digit.
      pos++;
    }
  }

  Result<std::string_view> NumberToken() {
    size_t start = pos;
    if (s_[pos] == '-') {
      pos++;
      if (AtEnd() || !IsDigit(s_[pos])) return Unexpected("in numeric literal");
    }
    // A leading zero ends the integer part, so "012" scans as "0" and ScanJson then reports '1' as
    // an invalid character after the top-level value.
    if (s_[pos] == '0') {
      pos++;
    } else {
      while (!AtEnd() && IsDigit(s_[pos])) pos++;
    }
    if (!AtEnd() && s_[pos] == '.') {
      pos++;
      if (AtEnd() || !IsDigit(s_[pos])) return Unexpected("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos])) pos++;
    }
    if (!AtEnd() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      pos++;
      if (!AtEnd() && (s_[pos] == '+' || s_[pos] == '-')) pos++;
      if (AtEnd() || !IsDigit(s_[pos])) return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos])) pos++;
    }
    return s_.substr(start, pos - start);
  }

  // For example, "tru" gives unexpected end of JSON input, and "trux" gives invalid character 'x'
  // in literal true (expecting 'e').
  Error Literal(std::string_view word) {
    for (char want : word) {
      if (AtEnd()) return Error("unexpected end of JSON input");
      if (s_[pos] != want) {
        return Unexpected(Sprintf("in literal %s (expecting %s)", word, QuoteChar(want)));
      }
      pos++;
    }
    return Error();
  }

  size_t pos = 0;

 private:
  std::string_view s_;
};

// Walks one JSON value in text, telling the sink about each token:
// Open(object?), Close(object?), Key(token), Token(token, is_string). The
// sink returns false to stop. Reports Go's scanner messages.
template <class Sink>
Error ScanJson(RawScanner& sc, Sink& sink) {
  // Containers around the current position, innermost last: true for an object.
  std::vector<bool> open;
  // Reads `"key" :` at the scanner.
  auto key = [&]() -> Error {
    if (sc.AtEnd() || sc.Peek() != '"')
      return sc.Unexpected("looking for beginning of object key string");
    auto tok = sc.StringToken();
    if (!tok.ok()) return tok.error();
    // An empty error after a false sink.Key makes the caller check sink.ok() to tell a stop apart
    // from success.
    if (!sink.Key(*tok)) return Error();
    sc.SkipSpace();
    if (sc.AtEnd() || sc.Peek() != ':') return sc.Unexpected("after object key");
    sc.pos++;
    sc.SkipSpace();
    return Error();
  };
  // Each pass of the outer loop reads one value. The inner loop then takes closers and commas
  // until another value is due, or until the top-level value has ended.
  sc.SkipSpace();
  while (true) {
    // A value is expected here.
    if (sc.AtEnd()) return Error("unexpected end of JSON input");
    char c = sc.Peek();
    if (c == '{' || c == '[') {
      bool obj = c == '{';
      sc.pos++;
      sc.SkipSpace();
      if (!sink.Open(obj)) return Error();
      // An empty container is opened and closed at once and never pushed, so the code after it
      // treats it like a scalar.
      if (!sc.AtEnd() && sc.Peek() == (obj ? '}' : ']')) {
        sc.pos++;
        if (!sink.Close(obj)) return Error();
      } else {
        open.push_back(obj);
        if (obj) {
          if (Error e = key()) return e;
          if (!sink.ok()) return Error();
        }
        continue;  // the first member's value
      }
    } else if (c == '"') {
      auto tok = sc.StringToken();
      if (!tok.ok()) return tok.error();
      if (!sink.Token(*tok, true)) return Error();
    } else if (c == '-' || IsDigit(c)) {
      auto tok = sc.NumberToken();
      if (!tok.ok()) return tok.error();
      if (!sink.Token(*tok, false)) return Error();
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (Error e = sc.Literal(word)) return e;
      if (!sink.Token(word, false)) return Error();
    } else {
      return sc.Unexpected("looking for beginning of value");
    }
    // After a value: close containers or move on to the next element.
    while (true) {
      sc.SkipSpace();
      if (open.empty()) {
        // Only whitespace may follow the outermost value.
        if (!sc.AtEnd()) return sc.Unexpected("after top-level value");
        return Error();
      }
      bool obj = open.back();
      if (sc.AtEnd()) return Error("unexpected end of JSON input");
      char d = sc.Peek();
      if (d == (obj ? '}' : ']')) {
        sc.pos++;
        open.pop_back();
        if (!sink.Close(obj)) return Error();
        continue;
      }
      if (d != ',')
        return sc.Unexpected(obj ? "after object key:value pair" : "after array element");
      sc.pos++;
      sc.SkipSpace();
      if (obj) {
        if (Error e = key()) return e;
        if (!sink.ok()) return Error();
      }
      break;  // the next value
    }
  }
}

// Accepts every event, so ScanJson only checks syntax.
struct CheckSink {
  bool Open(bool) { return true; }
  bool Close(bool) { return true; }
  bool Key(std::string_view) { return true; }
  bool Token(std::string_view, bool) { return true; }
  bool ok() const { return true; }
};

}  // namespace

// Replays a raw value's tokens into the writer.
struct JsonRawSink {
  JsonWriter& w;

  // Appends a string token, escaping <, >, & and U+2028/U+2029 as the options say.
  void Append(std::string_view tok) {
    const JsonOptions& o = w.opts_;
    char* p = w.Room(6 * tok.size());
    for (size_t i = 0; i < tok.size(); i++) {
      unsigned char c = static_cast<unsigned char>(tok[i]);
      if (o.escape_html && (c == '<' || c == '>' || c == '&')) {
        p = PutUnicodeEscape(p, c);
      } else if (o.escape_line_separators && c == 0xE2 && i + 2 < tok.size() &&
                 static_cast<unsigned char>(tok[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(tok[i + 2]) & ~1u) == 0xA8) {
        p = PutUnicodeEscape(p, 0x2028 | (static_cast<unsigned char>(tok[i + 2]) & 1u));
        i += 2;
      } else {
        *p++ = static_cast<char>(c);
      }
    }
    w.len_ = static_cast<size_t>(p - w.buf_.data());
  }
  // Returning ok() lets a structure error from the writer stop the scan.
  bool Open(bool obj) {
    if (obj)
      w.BeginObject();
    else
      w.BeginArray();
    return ok();
  }
  bool Close(bool obj) {
    if (obj)
      w.EndObject();
    else
      w.EndArray();
    return ok();
  }
  bool Key(std::string_view tok) {
    if (!w.BeforeKey()) return false;
    Append(tok);
    w.Put(w.indenting_ ? std::string_view(": ") : std::string_view(":"));
    return true;
  }
  bool Token(std::string_view tok, bool is_string) {
    if (!w.BeforeValue()) return false;
    if (is_string)
      Append(tok);
    else
      w.Put(tok);
    w.AfterValue();
    return true;
  }
  bool ok() const { return !w.err_; }
};

// The value is replayed through the writer's own checks, so it gets separators and indentation
// like any other value, and its own whitespace is dropped. Tokens written before a syntax error
// stay in the buffer, but the error is kept.
void JsonWriter::Raw(std::string_view json) {
  if (err_) return;
  RawScanner sc(json);
  JsonRawSink sink{*this};
  if (Error e = ScanJson(sc, sink)) Fail(Errorf("json: invalid raw value: %v", e));
}

Error JsonSyntaxError(std::string_view json) {
  RawScanner sc(json);
  CheckSink sink;
  // sc.pos is where scanning stopped, e.g. "[1,]" reports invalid character ']' looking for
  // beginning of value at byte 3.
  if (Error e = ScanJson(sc, sink)) return Errorf("json: %v (at byte %d)", e, sc.pos);
  return Error();
}

// ---- Base64 ----

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// -1 marks every byte outside the alphabet, including '=' and line breaks, which the decoder
// handles itself.
constexpr std::array<int8_t, 256> kB64Dec = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}();
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes becomes four characters, e.g. 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One leftover byte gives two symbols and "==", and two give three symbols and "=", e.g. "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src) {
  auto corrupt = [](size_t at) { return Errorf("illegal base64 data at input byte %d", at); };
  auto is_nl = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  const size_t n = src.size();
  while (true) {
    // One quantum of up to four symbols.
    uint8_t q[4];
    size_t j = 0;
    size_t dlen = 4;
    bool end = false;
    // Line breaks are skipped anywhere. An input that ends part-way through a quantum fails j
    // bytes before its end, e.g. "QQ" fails at byte 0.
    while (j < 4) {
      if (si == n) {
        if (j == 0) return out;
        return corrupt(si - j);
      }
      char in = src[si++];
      int8_t v = kB64Dec[static_cast<unsigned char>(in)];
      if (v >= 0) {
        q[j++] = static_cast<uint8_t>(v);
        continue;
      }
      if (is_nl(in)) continue;
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three symbols, then nothing but line breaks.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < n && is_nl(src[si])) si++;
        // Two symbols need a second '=', so an input that ends after the first '=' fails at its
        // end.
        if (si == n) return corrupt(n);
        if (src[si] != '=') return corrupt(si - 1);
        si++;
      }
      while (si < n && is_nl(src[si])) si++;
      // Anything other than line breaks after the padding fails at its offset.
      if (si < n) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    // dlen is the number of symbols: 4 gives three bytes, 3 gives two and 2 gives one.
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12;
    if (dlen >= 3) v |= uint32_t(q[2]) << 6;
    if (dlen == 4) v |= q[3];
    out.push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (dlen == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (end) return out;
  }
}

}  // namespace lm::base
