// The log identity file: any bytes either decode or fail cleanly; what
// decodes is written in the file's layout and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logpolicy/logpolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = lm::logpolicy::ConfigFromBytes(in);
  if (!cfg.ok()) return 0;
  (void)lm::logpolicy::Validate(&*cfg, "fuzz.log.larkmesh.io");
  std::string text = lm::logpolicy::ToJSON(*cfg);
  auto again = lm::logpolicy::ConfigFromBytes(text);
  if (!again.ok()) std::abort();
  if (again->Collection != cfg->Collection || !(again->PrivateID == cfg->PrivateID) ||
      !(again->PublicID == cfg->PublicID)) {
    std::abort();
  }
  if (lm::logpolicy::ToJSON(*again) != text) std::abort();
  return 0;
}
