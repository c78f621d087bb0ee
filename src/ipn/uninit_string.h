// Frame bodies are read straight into their strings (private to ipn).
#pragma once

#include <cstddef>
#include <string>

namespace lm::ipn::frame_detail {

// A string of n bytes written by fill(ctx, data, n), which returns how many it
// wrote (at most n; the string ends there). The bytes are not set to anything
// before fill runs.
std::string UninitializedString(size_t n, size_t (*fill)(void* ctx, char* data, size_t n),
                                void* ctx);

}  // namespace lm::ipn::frame_detail
