#pragma once
// The line store between the uploader and its batches: the uploader writes
// each encoded entry into it and its upload task reads lines back out. The
// disk buffer (logtail/filch) and the uploader's in-memory queue implement it.
//
// Threading: the uploader calls Write under its write lock and TryReadLine
// from its one upload task; an implementation may rely on that (one writer at
// a time, one reader at a time, the two concurrently).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lm::logtail {

class Buffer {
 public:
  virtual ~Buffer() = default;
  // The next stored line into `line` (replaced). An empty line and no error:
  // nothing is stored now. base::ErrEOF: stop reading for this batch. The
  // caller copies what it keeps: `line` may be reused by the next call.
  virtual base::Error TryReadLine(std::string& line) = 0;
  // Stores one encoded entry; the number of bytes taken and the error.
  virtual base::Error Write(std::string_view entry, size_t* n) = 0;
  // The lines read so far have been delivered (or given up): a store that
  // keeps lines across restarts forgets them now, so that a later run does
  // not send them again. Called by the reader, between its reads.
  virtual base::Error Commit() { return {}; }
};

}  // namespace lm::logtail
