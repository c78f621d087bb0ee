// The development log server's check of an upload body, on any input: it
// never fails hard, and what it accepts is a list of JSON objects.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "cmd/larkmesh-logd/logd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view encoding = (data[0] & 1) ? "zstd" : "";
  std::string orig = (data[0] & 2) ? std::to_string(data[0]) : "";
  lm::cmd::larkmesh_logd::Checked c = lm::cmd::larkmesh_logd::CheckUpload(body, encoding, orig);
  if (c.err) return 0;
  for (const std::string& e : c.entries) {
    if (e.empty() || e.front() != '{' || lm::base::JsonSyntaxError(e)) {
      std::fprintf(stderr, "an accepted entry is not a JSON object: %s\n", e.c_str());
      std::abort();
    }
  }
  return 0;
}
