// Key parsing (text and raw forms) on any input; what parses prints back as
// the canonical text and parses to the same key.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "types/key/key.h"

namespace {
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <class K>
void Check(std::string_view in) {
  K k;
  if (k.UnmarshalText(in)) return;
  std::string text = k.MarshalText();
  K back;
  if (back.UnmarshalText(text) || !(back == k)) Die("a key does not survive its text form");
  if (text.size() != in.size()) Die("a key text changed length");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<lm::types::key::NodePublic>(in);
  Check<lm::types::key::MachinePublic>(in);
  Check<lm::types::key::DiscoPublic>(in);
  Check<lm::types::key::NodePrivate>(in);
  lm::types::key::NodePublic raw;
  if (!raw.UnmarshalBinary(in) && raw.MarshalBinary() != in) Die("the raw form changed");
  return 0;
}
