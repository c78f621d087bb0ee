// PrefsFromBytes on any input; a record that decodes must survive its own
// JSON form unchanged.
#include <cstdio>
#include <cstdlib>

#include "base/json_read.h"
#include "ipn/ipn.h"
#include "types/logger/logger.h"

namespace {
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoding failures are logged; the fuzzer makes many.
  lm::types::logger::Std().SetOutput([](std::string_view) { return lm::base::Error(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [p, err] = lm::ipn::PrefsFromBytes(in);
  (void)p.Pretty();
  if (err) return 0;
  std::string out = p.ToBytes();
  auto [back, err2] = lm::ipn::PrefsFromBytes(out);
  if (err2) Die("the JSON form of decoded preferences does not decode");
  if (!back.Equals(p)) Die("preferences changed through their JSON form");
  if (back.ToBytes() != out) Die("the JSON form is not stable");
  lm::ipn::MaskedPrefs m;
  if (!lm::base::Unmarshal(in, m)) {
    (void)m.Pretty();
    lm::ipn::Prefs q = lm::ipn::NewPrefs();
    q.ApplyEdits(m);
  }
  return 0;
}
