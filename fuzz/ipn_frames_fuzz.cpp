// Frames read from a byte stream, each body decoded as a notification the way
// BackendClient decodes it (without the fatal exit): no input may crash,
// leak or hang, and whatever decodes must encode to JSON that decodes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/json_read.h"
#include "ipn/ipn.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  // Hands out up to 7 bytes at a time, so that frames straddle reads.
  lm::base::Result<size_t> Read(std::span<uint8_t> buf) {
    if (pos == size) return lm::base::ErrEOF;
    size_t n = std::min({buf.size(), size - pos, size_t(7)});
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lm;
  static base::JsonParser parser;
  Input in{data, size};
  for (;;) {
    base::Result<std::string> body = ipn::ReadMsg(in);
    if (!body.ok()) break;
    ipn::Notify n;
    if (ipn::DecodeNotify(*body, n, &parser)) continue;
    (void)n.String();
    // Encoding what was decoded must give JSON that decodes again; from the
    // second encoding on, the text is stable (the first may differ: an absent
    // host description is written as null, which reads back as an empty one).
    std::string text = *base::Marshal(n);
    for (int round = 0; round < 2; round++) {
      ipn::Notify again;
      if (ipn::DecodeNotify(text, again, &parser)) std::abort();
      std::string next = *base::Marshal(again);
      if (round == 1 && next != text) std::abort();
      text = std::move(next);
    }
  }
  return 0;
}
