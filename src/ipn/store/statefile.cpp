// The state file format: a JSON object of Base64 texts.
#include <cstdint>
#include <map>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "ipn/store/store.h"

namespace lm::ipn::store {

base::Result<std::string> EncodeStateFile(const Values& values) {
  base::JsonOptions opts;
  opts.indent = "  ";
  base::JsonWriter w(opts);
  w.BeginObject();
  for (const auto& [key, bytes] : values) {
    w.Key(key);
    // Keys are written as plain strings. Only values are Base64, since they may hold any bytes.
    w.String(base::Base64Encode(bytes));
  }
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

base::Error DecodeStateFile(std::string_view data, Values& values) {
  // Decoding goes into a separate map first, so a malformed file leaves values untouched. The byte
  // vectors receive each value with its Base64 undone.
  std::map<std::string, std::vector<uint8_t>> decoded;
  if (base::Error err = base::Unmarshal(data, decoded)) return err;
  for (auto& [key, bytes] : decoded) {
    // This merges rather than replaces: keys already in values but absent from data are kept.
    values.insert_or_assign(key, std::string(bytes.begin(), bytes.end()));
  }
  return {};
}

}  // namespace lm::ipn::store
