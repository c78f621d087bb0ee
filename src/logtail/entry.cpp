// Level markers and the stored form of a line (text and JSON entries).
#include <charconv>
#include <map>
#include <variant>

#include "base/json_read.h"
#include "base/utf8.h"
#include "logtail/logtail.h"

namespace lm::logtail {

namespace {

// Text entries keep at most this many bytes of the line; the rest is cut and replaced by kEllipsis
// and "+N", N being the number of bytes dropped.
constexpr size_t kMaxTextSize = 16 << 10;
// The text limit when EntryOptions.lowMemory is set, instead of kMaxTextSize.
constexpr size_t kLowMemTextSize = 255;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Removes every occurrence of marker from in into scratch.
std::string_view removeAll(std::string_view in, std::string_view marker, std::string& scratch) {
  // The returned view points into scratch, so it stays valid only until scratch is next changed.
  // Example: removing "[v1] " from "a [v1] b [v1] c" gives "a b c".
  scratch.clear();
  size_t pos = 0;
  for (;;) {
    size_t at = in.find(marker, pos);
    if (at == std::string_view::npos) break;
    scratch.append(in.substr(pos, at - pos));
    pos = at + marker.size();
  }
  scratch.append(in.substr(pos));
  return scratch;
}

// 24 bytes hold any uint64_t, whose largest value has 20 decimal digits.
void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string timeStamp(const base::Time& t) {
  return t.FormatRFC3339Nano();
}

// Escapes one text into out (the quotes are the caller's).
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        // Other control bytes are not allowed raw inside a JSON string: a
        // single one would make the server refuse the whole batch.
        out.append("\\u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 15]);
    }
  }
  out.append(s.substr(start));
}

// Example: a 20000-byte line with the 16384-byte limit gives cut = 3616, so the text is the first
// 16384 bytes followed by kEllipsis and "+3616". Members are added in this order: logtail,
// metrics, v, text.
void appendText(std::string& out, std::string_view line, const EntryOptions& o) {
  size_t max = o.lowMemory ? kLowMemTextSize : kMaxTextSize;
  size_t cut = line.size() > max ? line.size() - max : 0;
  std::string_view text = line.substr(0, line.size() - cut);
  out.reserve(out.size() + text.size() + 128);
  out.push_back('{');
  if (o.clientTime || o.procID != 0 || o.procSequence != 0) {
    out.append("\"logtail\": {");
    if (o.clientTime) {
      out.append("\"client_time\": \"");
      out.append(timeStamp(o.now));
      out.append("\",");
    }
    if (o.procID != 0) {
      out.append("\"proc_id\": ");
      appendUint(out, o.procID);
      out.push_back(',');
    }
    if (o.procSequence != 0) {
      out.append("\"proc_seq\": ");
      appendUint(out, o.procSequence);
      out.push_back(',');
    }
    while (out.back() == ',') out.pop_back();
    out.append("}, ");
  }
  if (!o.metrics.empty()) {
    out.append("\"metrics\": \"");
    out.append(o.metrics);
    out.append("\",");
  }
  // Only the levels 1 to 9 are written, as a single digit; 0 and any other value leave out "v".
  if (o.level >= 1 && o.level <= 9) {
    out.append("\"v\":");
    out.push_back(static_cast<char>('0' + o.level));
    out.push_back(',');
  }
  out.append("\"text\": \"");
  appendEscaped(out, text);
  if (cut > 0) {
    out.append(kEllipsis);
    out.push_back('+');
    appendUint(out, cut);
  }
  out.append("\"}\n");
}

// A decoded JSON value as Go's generic decoding makes it: numbers are doubles,
// objects are maps ordered by key bytes (the last of duplicate keys wins).
struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;
// The variant alternative is chosen by the decoded kind; null is the default nullptr_t.
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v;
};

// Recurses through nested objects and arrays. Assigning into the map makes a later duplicate key
// overwrite an earlier one. Every number kind falls into the default case and is read as a double.
Value toValue(base::JsonDecoder& d, base::JsonValue j) {
  Value out;
  switch (j.Kind()) {
    case base::JsonKind::OBJECT: {
      Object m;
      for (auto [k, e] : d.Members(j)) m[std::string(k)] = toValue(d, e);
      out.v = std::move(m);
      break;
    }
    case base::JsonKind::ARRAY: {
      Array a;
      for (base::JsonValue e : d.Elements(j)) a.push_back(toValue(d, e));
      out.v = std::move(a);
      break;
    }
    case base::JsonKind::STRING: {
      std::string_view s;
      d.GetString(j, s);
      out.v = std::string(s);
      break;
    }
    case base::JsonKind::BOOL: {
      bool b = false;
      j.GetBool(b);
      out.v = b;
      break;
    }
    case base::JsonKind::NULL_VALUE:
      break;
    default: {
      double x = 0;
      j.GetDouble(x);
      out.v = x;
    }
  }
  return out;
}

// Objects come out in the map's key order, so the re-encoded entry has its keys sorted by bytes,
// whatever order the input used.
void writeValue(base::JsonWriter& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          w.BeginArray();
          for (const Value& e : x) writeValue(w, e);
          w.EndArray();
        } else {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            writeValue(w, e);
          }
          w.EndObject();
        }
      },
      v.v);
}

void appendJSON(std::string& out, std::string_view line, const EntryOptions& o) {
  thread_local base::JsonParser parser;
  Object obj;
  bool decoded = false;
  std::string fixed;
  std::string_view input = line;
  // Only the parser's input is repaired; the fallback {"text": line} below keeps the original
  // bytes, and the writer escapes them.
  if (!base::utf8::Valid(line)) {
    fixed = base::utf8::ToValid(line);
    input = fixed;
  }
  base::Error err = parser.Decode(input, [&](base::JsonDecoder& d, base::JsonValue root) {
    if (!root.IsObject()) return;
    Value v = toValue(d, root);
    obj = std::move(std::get<Object>(v.v));
    decoded = true;
  });
  // A parse failure or a root that is not an object turns the whole line into a text member.
  if (err || !decoded) {
    obj.clear();
    obj["text"].v = std::string(line);
  }
  if (o.lowMemory) {
    auto it = obj.find("text");
    if (it != obj.end()) {
      // In low-memory mode a text longer than 254 bytes is cut to 254 bytes and kEllipsis is
      // appended, with no count of the bytes dropped.
      if (auto* s = std::get_if<std::string>(&it->second.v); s && s->size() > 254) {
        s->resize(254);
        s->append(kEllipsis);
      }
    }
  }
  // A "logtail" member supplied by the line is moved to "error_has_logtail". The key stays as null
  // unless the options below fill it with this program's own metadata.
  if (auto it = obj.find("logtail"); it != obj.end()) {
    obj["error_has_logtail"] = std::move(it->second);
    obj["logtail"].v = nullptr;
  }
  if (o.clientTime || o.procID != 0 || o.procSequence != 0) {
    Object lt;
    if (o.clientTime) lt["client_time"].v = timeStamp(o.now);
    if (o.procID != 0) lt["proc_id"].v = static_cast<double>(o.procID);
    if (o.procSequence != 0) lt["proc_seq"].v = static_cast<double>(o.procSequence);
    obj["logtail"].v = std::move(lt);
  }
  // Unlike text entries, any positive level is written here, as a number.
  if (o.level > 0) obj["v"].v = static_cast<double>(o.level);

  base::JsonWriter w;
  writeValue(w, Value{std::move(obj)});
  if (base::Error e = w.Finish()) {
    // Cannot happen for a decoded value: every number came from the input.
    out.append("{\"text\": \"logtail: re-encoding JSON failed\"}\n");
    return;
  }
  out.append(w.str());
  out.push_back('\n');
}

}  // namespace

// JSON lines and lines without "[v" keep level 0 and stay unchanged. "[v1] " is checked first, so
// a line with both tags gets level 1 and keeps its "[v2] ". A kJSONMarker tag needs a digit and at
// least one byte after it; the line from just after the digit is returned.
std::pair<int, std::string_view> ParseAndRemoveLogLevel(std::string_view in,
                                                        std::string& scratch) {
  if (in.empty() || in.front() == '{') return {0, in};
  if (in.find("[v") == std::string_view::npos) return {0, in};
  if (in.find("[v1] ") != std::string_view::npos) return {1, removeAll(in, "[v1] ", scratch)};
  if (in.find("[v2] ") != std::string_view::npos) return {2, removeAll(in, "[v2] ", scratch)};
  size_t at = in.find(kJSONMarker);
  if (at != std::string_view::npos && at + kJSONMarker.size() + 2 <= in.size()) {
    char d = in[at + kJSONMarker.size()];
    if (d >= '0' && d <= '9') return {d - '0', in.substr(at + kJSONMarker.size() + 1)};
  }
  return {0, in};
}

// A leading '{' alone decides that the line is treated as JSON; if parsing fails, appendJSON falls
// back to a text member.
void AppendEntry(std::string& out, std::string_view line, const EntryOptions& o) {
  if (!line.empty() && line.front() == '{') {
    appendJSON(out, line, o);
  } else {
    appendText(out, line, o);
  }
}

// Encodes the line as text even when it starts with '{'.
void AppendTextEntry(std::string& out, std::string_view line, const EntryOptions& o) {
  appendText(out, line, o);
}

std::string EncodeEntry(std::string_view line, const EntryOptions& o) {
  std::string out;
  AppendEntry(out, line, o);
  return out;
}

// True only for a line that starts with '{' and parses as JSON without a syntax error.
bool IsEntry(std::string_view line) {
  return !line.empty() && line.front() == '{' && !base::JsonSyntaxError(line);
}

}  // namespace lm::logtail
