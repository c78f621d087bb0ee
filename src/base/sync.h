// Once and WaitGroup.
//
//   Once once;  once.Do(f);   f runs the first time Do is called; every other
//                             caller (concurrent or later) returns only after it
//                             has finished. f counts as run even when it throws.
//                             f must not call Do on the same Once.
//
//   WaitGroup wg;  wg.Add(n) before starting n tasks; each calls wg.Done() when
//                  it ends; wg.Wait() blocks until the count is back to zero.
//                  A count below zero is a programming error and ends the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

namespace lm::base {

class Once {
 public:
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(f)();
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Names the calling thread, as /proc/<pid>/task/<tid>/comm and debuggers show
// it: the first 15 bytes of name.
void SetThreadName(std::string_view name);

class WaitGroup {
 public:
  void Add(int delta);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace lm::base
