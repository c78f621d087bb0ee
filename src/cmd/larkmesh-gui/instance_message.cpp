// The instance channel's message: one GUIControlEvent as JSON, and the
// activation token it may carry.
#include <cstdlib>

#include "base/json_read.h"
#include "cmd/larkmesh-gui/instance_channel.h"

namespace lm::cmd::larkmesh_gui {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsScalarByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '+' || c == '.';
}

}  // namespace

// Leading spaces, tabs and line breaks are skipped, and a buffer with nothing else is kEmpty. An
// object, array or string is tracked by nesting depth, ignoring brackets inside strings and the
// byte after a backslash. It is complete at the bracket that brings depth back to zero, or at the
// closing quote of a top-level string: for {"a":"}"} the inner brace is skipped and end is 9.
ValueScan ScanFirstValue(std::string_view buf, bool eof) {
  size_t i = 0;
  while (i < buf.size() && IsSpace(buf[i])) ++i;
  if (i == buf.size()) return {ValueScan::kEmpty};
  char c = buf[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t j = i; j < buf.size(); ++j) {
      char ch = buf[j];
      if (in_string) {
        if (escaped)
          escaped = false;
        else if (ch == '\\')
          escaped = true;
        else if (ch == '"') {
          in_string = false;
          if (depth == 0) return {ValueScan::kComplete, j + 1};
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return {ValueScan::kComplete, j + 1};
      }
    }
    return {ValueScan::kMore};
  }
  // A bare scalar (true, 12, -1.5e3) is a run of scalar bytes. A run that reaches the end of the
  // buffer before eof is kMore, because "12" may still become "123"; "12\n" is complete with end
  // 2.
  if (IsScalarByte(c)) {
    size_t j = i;
    while (j < buf.size() && IsScalarByte(buf[j])) ++j;
    if (j == buf.size() && !eof) return {ValueScan::kMore};
    return {ValueScan::kComplete, j};
  }
  // Not the start of a value: the decoder reports it.
  return {ValueScan::kComplete, i + 1};
}

base::Error DecodeGUIControlEvent(std::string_view json, GUIControlEvent& ev) {
  // Decoding into a copy leaves ev untouched when Unmarshal fails, so fields from an earlier
  // message survive a bad one.
  GUIControlEvent next = ev;
  if (base::Error err = base::Unmarshal(json, next)) return err;
  ev = next;
  return {};
}

bool IsActivationToken(std::string_view s) {
  // One to 512 bytes, each printable ASCII other than space; where char is signed, bytes of 0x80
  // and above are negative and fail the first test too.
  if (s.empty() || s.size() > 512) return false;
  for (char c : s) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string TakeActivationToken() {
  std::string token;
  // The first valid value wins, but both variables are removed in every case, so neither stays in
  // this process's environment afterwards.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* v = std::getenv(name);
    if (token.empty() && v && IsActivationToken(v)) token = v;
    ::unsetenv(name);
  }
  return token;
}

}  // namespace lm::cmd::larkmesh_gui
