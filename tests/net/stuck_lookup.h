// A host-name look-up stand-in that hangs, as the system resolver does when
// its name server never answers, until the test releases it. Its state is
// shared by the look-up function's copies, so a pool thread that still runs
// it after the test object has gone is safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/netns/netns.h"

namespace lm::nettest {

class StuckLookup {
 public:
  StuckLookup() : s_(std::make_shared<State>()) {}
  // Lets every look-up, present and future, answer.
  ~StuckLookup() { Release(); }

  // The blocking look-up: answers 127.0.0.1 once released.
  net::netns::BlockingLookupFunc Func() const {
    return [s = s_](const std::string&, net::netns::Family) {
      std::unique_lock l(s->mu);
      s->started++;
      s->inside++;
      s->most = std::max(s->most, s->inside);
      s->cv.notify_all();
      s->cv.wait(l, [&] { return s->released; });
      s->inside--;
      s->cv.notify_all();
      return base::Result<std::vector<net::netaddr::Addr>>(
          std::vector{net::netaddr::Addr::MustParse("127.0.0.1")});
    };
  }

  // Waits until n look-ups are inside at once.
  void WaitInside(int n) const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->inside >= n; });
  }
  void Release() const {
    std::lock_guard l(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  // Waits until no look-up is inside.
  void WaitOut() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->inside == 0; });
  }
  int Started() const {
    std::lock_guard l(s_->mu);
    return s_->started;
  }
  int Most() const {
    std::lock_guard l(s_->mu);
    return s_->most;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, inside = 0, most = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace lm::nettest
