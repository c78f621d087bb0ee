// The SOCKS5 connect reply on any bytes: the length read from the first five
// bytes is within the largest reply, and a reply of that length parses or is
// refused, never read past.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "net/netns/netns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto n = lm::net::netns::SocksReplyLength(in);
  if (n.ok()) {
    if (*n < 4 + 1 + 1 + 2 || *n > 4 + 1 + 255 + 2) {
      std::fprintf(stderr, "reply length %zu out of bounds\n", *n);
      std::abort();
    }
    if (*n <= size) (void)lm::net::netns::ParseSocksReply(in.first(*n));
  }
  (void)lm::net::netns::ParseSocksReply(in);
  return 0;
}
