// Address, prefix and address:port parsing, and RFC 3339 times, on any input:
// what parses prints as a canonical text that parses to the same value.
#include <cstdio>
#include <cstdlib>

#include "base/time.h"
#include "net/netaddr/netaddr.h"

namespace {
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <class T>
void Check(std::string_view in) {
  auto v = T::Parse(in);
  if (!v.ok()) return;
  std::string text = v->String();
  auto back = T::Parse(text);
  if (!back.ok() || !(*back == *v)) Die("a value does not survive its text form");
  if (back->String() != text) Die("the text form is not canonical");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<lm::net::netaddr::Addr>(in);
  Check<lm::net::netaddr::Prefix>(in);
  Check<lm::net::netaddr::AddrPort>(in);
  lm::net::netaddr::Prefix p;
  (void)p.UnmarshalText(in);
  auto t = lm::base::Time::ParseRFC3339(in);
  if (t.ok()) {
    auto back = lm::base::Time::ParseRFC3339(t->FormatRFC3339Nano());
    if (!back.ok() || !(*back == *t)) Die("a time does not survive its text form");
  }
  return 0;
}
