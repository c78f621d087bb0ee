// Reading helpers over any reader: a type with
//
//   Result<size_t> Read(std::span<uint8_t> buf);
//
// that returns the bytes read (possibly fewer than asked), ErrEOF at the end
// of the stream, or another error.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace lm::base {

template <class R>
concept Reader = requires(R& r, std::span<uint8_t> b) {
  { r.Read(b) } -> std::same_as<Result<size_t>>;
};

// Reads until buf is full. Returns nil, or the reader's error: ErrEOF when
// the stream ended before the first byte, ErrUnexpectedEOF part-way. A reader
// that keeps returning neither data nor an error is given up on after 100
// reads. *got (when given) receives the number of bytes read.
template <Reader R>
Error ReadFull(R& r, std::span<uint8_t> buf, size_t* got = nullptr) {
  size_t have = 0;
  int idle = 0;
  Error err;
  while (have < buf.size()) {
    Result<size_t> n = r.Read(buf.subspan(have));
    if (!n.ok()) {
      err = have > 0 && Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
      break;
    }
    if (*n == 0 && ++idle >= 100) {
      err = Error("multiple Read calls return no data or error");
      break;
    }
    have += *n;
  }
  if (got) *got = have;
  return err;
}

}  // namespace lm::base
