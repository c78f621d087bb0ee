// Strings filled without being cleared first. resize_and_overwrite is a C++23
// member of std::string; this file alone is compiled as C++23 for it (the
// type and its layout are the same in every mode). Where the library lacks
// it, the string is cleared and then filled.
#include <string>

#include "ipn/uninit_string.h"

namespace lm::ipn::frame_detail {

std::string UninitializedString(size_t n, size_t (*fill)(void* ctx, char* data, size_t n),
                                void* ctx) {
  std::string s;
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(n, [&](char* data, size_t size) { return fill(ctx, data, size); });
#else
  s.resize(n);
  s.resize(fill(ctx, s.data(), n));
#endif
  return s;
}

}  // namespace lm::ipn::frame_detail
