/*
 * WaitGroup keeps a mutex-guarded count that aborts the process below zero and wakes every waiter
 * at zero; SetThreadName shortens names for pthreads.
 */
#include "base/sync.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

void SetThreadName(std::string_view name) {
  // Linux caps thread names at 16 bytes including the NUL.
  std::string n(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace lm::base
