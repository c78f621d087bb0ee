// Network map decoding on any input; a map that decodes must reach a fixed
// point through its JSON form. (The first pass may still change it: a node
// without a host description is written with "Hostinfo": null, which reads
// back as an empty description.)
#include <cstdio>
#include <cstdlib>

#include "base/json_read.h"
#include "types/netmap/netmap.h"

namespace {
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lm::base::JsonParser parser;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  lm::types::netmap::NetworkMap nm;
  if (lm::types::netmap::Unmarshal(in, nm, &parser)) return 0;
  auto first = lm::types::netmap::Marshal(nm);
  if (!first.ok()) return 0;  // e.g. a time beyond year 9999
  lm::types::netmap::NetworkMap settled;
  if (lm::base::Error e = lm::types::netmap::Unmarshal(*first, settled, &parser)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    Die("the JSON form of a decoded map does not decode");
  }
  auto json = lm::types::netmap::Marshal(settled);
  if (!json.ok()) Die("a decoded map does not encode");
  lm::types::netmap::NetworkMap back;
  if (lm::types::netmap::Unmarshal(*json, back, &parser)) Die("a settled map does not decode");
  if (!(back == settled)) Die("the map changed through its JSON form");
  if (*lm::types::netmap::Marshal(back) != *json) Die("the JSON form is not stable");
  return 0;
}
