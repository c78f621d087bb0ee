// A relay's bootstrap DNS answer on any bytes: decodes to addresses or an
// error, within its size bound.
#include <cstdint>
#include <string_view>

#include "net/dnsfallback/dnsfallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)lm::net::dnsfallback::ParseAnswer(body, "log.larkmesh.com");
  return 0;
}
