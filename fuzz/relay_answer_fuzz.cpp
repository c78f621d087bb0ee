// A relay's bootstrap DNS answer on any bytes: decodes to addresses or an
// error, never more addresses than the text can hold (each takes at least a
// quoted "::" and a separator), each of which reads back as itself. An answer
// over the size bound (64 KiB, what the client reads of a relay's answer) is
// refused unread, however well formed: checked once on a valid answer padded
// past the bound, since the fuzzer's inputs stay far below it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/dnsfallback/dnsfallback.h"

namespace {

constexpr std::string_view kHost = "log.larkmesh.com";
constexpr size_t kBound = 64 << 10;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool CheckedOversize() {
  std::string fits = std::string(R"({"log.larkmesh.com":["100.64.0.1"])");
  fits += std::string(kBound - fits.size() - 1, ' ') + "}";
  Check(fits.size() == kBound && lm::net::dnsfallback::ParseAnswer(fits, kHost).ok());
  std::string over = fits.substr(0, fits.size() - 1) + " }";
  Check(!lm::net::dnsfallback::ParseAnswer(over, kHost).ok());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool oversize = CheckedOversize();
  (void)oversize;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = lm::net::dnsfallback::ParseAnswer(body, kHost);
  if (!r.ok()) return 0;
  Check(size <= kBound);
  Check(r->size() * 5 <= size + 1);
  for (const auto& a : *r) {
    auto again = lm::net::netaddr::Addr::Parse(a.String());
    Check(again.ok() && *again == a);
  }
  return 0;
}
