#include "base/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace lm::base::timer_detail {
namespace {

class TimerQueue {
 public:
  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      // The thread lives as long as the process; it sleeps on cv_ when idle.
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    auto it = items_.emplace(Key{when, id}, std::move(fn)).first;
    when_.emplace(id, when);
    if (it == items_.begin()) cv_.notify_one();  // a new earliest callback
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto w = when_.find(id);
    if (w == when_.end()) return false;
    items_.erase(Key{w->second, id});
    when_.erase(w);
    return true;
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = items_.begin();
      TimePoint when = it->first.first;  // a copy: the entry may go while we wait
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      when_.erase(it->first.second);
      items_.erase(it);
      l.unlock();
      fn();
      fn = nullptr;  // its captures go before the lock is taken again
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> items_;
  std::unordered_map<uint64_t, TimePoint> when_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

// Never destroyed: timers may be used until the very end of the process.
TimerQueue& Queue() {
  static TimerQueue* q = new TimerQueue;
  return *q;
}

}  // namespace

uint64_t Schedule(TimePoint when, std::function<void()> fn) {
  return Queue().Schedule(when, std::move(fn));
}

bool Cancel(uint64_t id) {
  return Queue().Cancel(id);
}

}  // namespace lm::base::timer_detail
