// The instance channel's message: one GUIControlEvent as JSON.
#include <simdjson.h>

#include "base/fmt.h"
#include "base/json.h"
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

const char* KindName(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

void GUIControlEvent::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Focus");
  base::Encode(w, Focus);
  w.Key("Invoked");
  base::Encode(w, Invoked);
  w.EndObject();
}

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
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(json.data(), json.size()).get(root)) {
    return base::Errorf("invalid message: %s", simdjson::error_message(code));
  }
  if (root.is_null()) return {};
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) {
    return base::Errorf("cannot decode %s into GUIControlEvent", KindName(root.type()));
  }
  GUIControlEvent next = ev;
  for (auto field : obj) {
    std::optional<bool>* member = nullptr;
    if (field.key == "Focus")
      member = &next.Focus;
    else if (field.key == "Invoked")
      member = &next.Invoked;
    else
      continue;
    if (field.value.is_null()) {
      member->reset();
    } else if (field.value.is_bool()) {
      *member = field.value.get_bool().value_unsafe();
    } else {
      return base::Errorf("cannot decode %s into GUIControlEvent.%s of type bool",
                          KindName(field.value.type()), field.key);
    }
  }
  ev = next;
  return {};
}

}  // namespace lm::cmd::larkmesh_gui
