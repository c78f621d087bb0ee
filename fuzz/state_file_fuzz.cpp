// The state file decoder: any bytes either decode or fail cleanly, and what
// decodes encodes to a text that decodes to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipn/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  lm::ipn::store::Values values{{"keep", "me"}};
  lm::ipn::store::Values before = values;
  if (lm::base::Error err = lm::ipn::store::DecodeStateFile(in, values)) {
    if (values != before) std::abort();
    return 0;
  }
  auto encoded = lm::ipn::store::EncodeStateFile(values);
  if (!encoded.ok()) std::abort();
  lm::ipn::store::Values again;
  if (lm::ipn::store::DecodeStateFile(*encoded, again) || again != values) std::abort();
  return 0;
}
