// Status records as the local API serves them: no input may crash, and a
// record that decodes must re-encode stably.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_read.h"
#include "ipn/ipnstate/ipnstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lm;
  static base::JsonParser parser;
  ipn::ipnstate::Status st;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (ipn::ipnstate::Unmarshal(in, st, &parser)) return 0;
  std::string once = *ipn::ipnstate::Marshal(st);
  ipn::ipnstate::Status again;
  if (ipn::ipnstate::Unmarshal(once, again, &parser)) std::abort();
  if (*ipn::ipnstate::Marshal(again) != once) std::abort();
  return 0;
}
