// The in-memory line store with its dropped-lines notices.
#include "logtail/logtail.h"

namespace lm::logtail {

// The capacity given here is the queue's fixed size; Write refuses lines once that many are queued
// and not yet read.
MemBuffer::MemBuffer(size_t capacity) : pending_(capacity) {}

base::Error MemBuffer::TryReadLine(std::string& line) {
  if (next_) {
    line = std::move(*next_);
    next_.reset();
    return {};
  }
  base::Result<qentry> e = pending_.TryRecv();
  // An empty queue clears line and returns no error, so an empty line tells the reader that
  // nothing is waiting.
  if (!e.ok()) {
    line.clear();
    return {};
  }
  // A line that follows drops yields the notice first; the line itself is parked in next_ and
  // returned by the following call.
  if (e->dropCount > 0) {
    next_ = std::move(e->msg);
    line = base::Sprintf("----------- %d logs dropped ----------", e->dropCount);
    return {};
  }
  line = std::move(e->msg);
  return {};
}

base::Error MemBuffer::Write(std::string_view entry, size_t* n) {
  std::lock_guard<std::mutex> l(dropMu_);
  if (pending_.TrySend(qentry{std::string(entry), dropCount_})) {
    dropCount_++;
    if (n) *n = 0;
    return ErrBufferFull;
  }
  dropCount_ = 0;
  if (n) *n = entry.size();
  return {};
}

}  // namespace lm::logtail
