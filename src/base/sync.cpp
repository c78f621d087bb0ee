#include "base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace lm::base {

void WaitGroup::Add(int delta) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("lm::base::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

}  // namespace lm::base
