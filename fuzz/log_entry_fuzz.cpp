// Log entry encoding on any line: every entry is one line of valid JSON; a
// text entry's text decodes back to the line (cut with its ellipsis and
// count); a JSON entry encodes to itself again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "logtail/logtail.h"

namespace {
[[noreturn]] void Die(const char* what, std::string_view entry) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(entry.size()), entry.data());
  std::abort();
}

// The text field of a text entry, unescaped.
bool TextOf(std::string_view entry, std::string& out) {
  static constexpr std::string_view kKey = "\"text\": \"";
  size_t at = entry.rfind(kKey);
  if (at == std::string_view::npos) return false;
  out.clear();
  for (size_t i = at + kKey.size(); i < entry.size(); i++) {
    char c = entry[i];
    if (c == '"') return entry.substr(i) == "\"}\n";
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= entry.size()) return false;
    switch (entry[i]) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'u': {
        if (i + 4 >= entry.size() || entry.substr(i + 1, 2) != "00") return false;
        out.push_back(static_cast<char>(std::strtol(std::string(entry.substr(i + 3, 2)).c_str(), nullptr, 16)));
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return false;
}
// The escape \ufffd as the character it stands for.
std::string Replaced(std::string s) {
  for (size_t at = 0; (at = s.find("\\ufffd", at)) != std::string::npos;) s.replace(at, 6, "\xEF\xBF\xBD");
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string scratch;
  auto [level, line] = lm::logtail::ParseAndRemoveLogLevel(in, scratch);
  if (level < 0 || level > 9 || line.size() > in.size()) Die("bad level parse", in);

  lm::logtail::EntryOptions o;
  o.clientTime = flags & 1;
  o.now = lm::base::Time::Unix(1700000000, 123456789, 3600);
  o.procID = (flags & 2) ? 77 : 0;
  o.procSequence = (flags & 4) ? 12 : 0;
  o.level = level;
  o.lowMemory = flags & 8;
  std::string entry = lm::logtail::EncodeEntry(line, o);
  if (entry.empty() || entry.back() != '\n' || entry.find('\n') != entry.size() - 1)
    Die("not one line", entry);
  if (lm::base::JsonSyntaxError(entry)) Die("not valid JSON", entry);
  if (!lm::logtail::IsEntry(entry)) Die("not an entry", entry);

  if (line.empty() || line.front() != '{') {
    std::string text;
    if (!TextOf(entry, text)) Die("no text field", entry);
    size_t max = o.lowMemory ? 255 : 16384;
    std::string want(line.substr(0, std::min(line.size(), max)));
    if (line.size() > max) want += "\xE2\x80\xA6+" + std::to_string(line.size() - max);
    if (text != want) Die("text does not round-trip", entry);
  } else {
    lm::logtail::EntryOptions plain;
    plain.clientTime = false;
    std::string again = lm::logtail::EncodeEntry(entry, plain);
    if (o.clientTime || o.procID || o.procSequence) {
      // Our logtail object moves aside on a second pass; nothing else changes.
      if (again.find("\"error_has_logtail\":") == std::string::npos) Die("logtail lost", again);
    } else if (entry.find("\"logtail\":") == std::string::npos &&
               Replaced(again) != Replaced(entry)) {
      // (Bytes that are not UTF-8 are written as the escape \ufffd, the
      // character itself as it is, as Go's encoder does: the same text.)
      Die("a JSON entry changes when encoded again", again);
    }
  }
  return 0;
}
