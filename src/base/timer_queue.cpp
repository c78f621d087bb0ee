#include "base/timer_queue.h"

#include "base/sync.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace lm::base::timer_detail {
namespace {

// The state of the two threads lives as long as the process (timers and
// contexts may be used until its very end); the threads themselves are joined
// when static objects are destroyed (exit, the end of main). After that,
// nothing more runs: new callbacks are dropped.
class Thread {
 public:
  // Starts the thread on first use; false once it has been shut down.
  template <class Loop>
  bool Ensure(std::unique_lock<std::mutex>&, Loop loop) {
    if (shut_) return false;
    if (!thread_.joinable()) thread_ = std::thread(std::move(loop));
    return true;
  }
  // Takes the thread back; the caller has told its loop to end.
  void Join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the process is ending from one of its callbacks
    } else {
      thread_.join();
    }
  }
  bool shut_ = false;
  std::thread thread_;
};

class TimerQueue {
 public:
  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    uint64_t id = next_id_++;
    if (!thread_.Ensure(l, [this] { Loop(); })) return id;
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

  void Shutdown() {
    std::map<Key, std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> l(mu_);
      thread_.shut_ = true;
      dropped.swap(items_);
      when_.clear();
      cv_.notify_all();
    }
    thread_.Join();
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void Loop() {
    SetThreadName("lm-timer");
    std::unique_lock<std::mutex> l(mu_);
    while (!thread_.shut_) {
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
  Thread thread_;
};

class Runner {
 public:
  void Post(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    if (!thread_.Ensure(l, [this] { Loop(); })) return;
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> l(mu_);
      thread_.shut_ = true;
      cv_.notify_all();
    }
    thread_.Join();
  }

 private:
  void Loop() {
    SetThreadName("lm-callbacks");
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return thread_.shut_ || !queue_.empty(); });
      if (queue_.empty()) return;  // shut down, and nothing left to run
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  Thread thread_;
};

TimerQueue& Queue() {
  static TimerQueue* q = new TimerQueue;
  return *q;
}

Runner& Callbacks() {
  static Runner* r = new Runner;
  return *r;
}

// Joins both threads at the end of the process.
struct Owner {
  ~Owner() {
    Queue().Shutdown();
    Callbacks().Shutdown();
  }
};

void EnsureOwner() {
  static Owner owner;
}

}  // namespace

uint64_t Schedule(TimePoint when, std::function<void()> fn) {
  EnsureOwner();
  return Queue().Schedule(when, std::move(fn));
}

bool Cancel(uint64_t id) {
  return Queue().Cancel(id);
}

void RunSoon(std::function<void()> fn) {
  EnsureOwner();
  Callbacks().Post(std::move(fn));
}

}  // namespace lm::base::timer_detail
