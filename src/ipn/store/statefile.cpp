// The state file format: a JSON object of Base64 texts.
#include <simdjson.h>

#include "base/json.h"
#include "ipn/store/store.h"

namespace lm::ipn::store {

base::Result<std::string> EncodeStateFile(const Values& values) {
  base::JsonOptions opts;
  opts.indent = "  ";
  base::JsonWriter w(opts);
  w.BeginObject();
  for (const auto& [key, bytes] : values) {
    w.Key(key);
    w.String(base::Base64Encode(bytes));
  }
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

base::Error DecodeStateFile(std::string_view data, Values& values) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(data.data(), data.size()).get(root)) {
    return base::Errorf("invalid state file: %s", simdjson::error_message(code));
  }
  if (root.is_null()) return {};
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) {
    return base::Error("invalid state file: not a JSON object");
  }
  Values decoded;
  for (auto field : obj) {
    std::string key(field.key);
    if (field.value.is_null()) {
      decoded.insert_or_assign(std::move(key), std::string());
      continue;
    }
    std::string_view text;
    if (field.value.get_string().get(text)) {
      return base::Errorf("invalid state file: value of %q is not a string", key);
    }
    auto bytes = base::Base64Decode(text);
    if (!bytes.ok()) return bytes.error();
    decoded.insert_or_assign(std::move(key), std::move(*bytes));
  }
  for (auto& [k, v] : decoded) values.insert_or_assign(k, std::move(v));
  return {};
}

}  // namespace lm::ipn::store
