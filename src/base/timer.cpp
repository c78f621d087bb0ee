#include "base/timer.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/timer_queue.h"

namespace lm::base {

// A scheduled callback carries the generation it was armed with; Stop and
// Reset move to a new generation, so a callback already on its way is ignored.
struct Timer::State {
  std::mutex mu;  // guards everything but c
  Chan<TimePoint> c{1};
  uint64_t gen = 0;
  uint64_t scheduled = 0;  // timer queue id, 0 when none
  bool active = false;

  // With mu held: disarms, and empties c of what an earlier arming sent.
  bool DisarmLocked() {
    bool was = active;
    if (scheduled) timer_detail::Cancel(scheduled);
    scheduled = 0;
    active = false;
    ++gen;
    (void)c.TryRecv();
    return was;
  }

  static void Arm(const std::shared_ptr<State>& s, Duration d) {
    s->active = true;
    std::weak_ptr<State> w = s;
    s->scheduled = timer_detail::Schedule(Clock::now() + d, [w, g = s->gen] {
      auto live = w.lock();
      if (!live) return;
      std::lock_guard<std::mutex> l(live->mu);
      if (!live->active || live->gen != g) return;
      live->active = false;
      live->scheduled = 0;
      (void)live->c.TrySend(Clock::now());
    });
  }
};

Timer::Timer() : s_(std::make_shared<State>()) {}

Timer::Timer(Duration d) : Timer() {
  std::lock_guard<std::mutex> l(s_->mu);
  State::Arm(s_, d);
}

Timer::~Timer() {
  if (s_) Stop();
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    if (s_) Stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvChan<TimePoint> Timer::C() const {
  return s_->c;
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->DisarmLocked();
}

bool Timer::Reset(Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  bool was = s_->DisarmLocked();
  State::Arm(s_, d);
  return was;
}

struct Ticker::State {
  std::mutex mu;  // guards everything but c
  Chan<TimePoint> c{1};
  uint64_t gen = 0;
  uint64_t scheduled = 0;
  Duration period{};
  TimePoint next;
  bool active = false;

  void DisarmLocked() {
    if (scheduled) timer_detail::Cancel(scheduled);
    scheduled = 0;
    active = false;
    ++gen;
    (void)c.TryRecv();
  }

  static void ScheduleNext(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> w = s;
    s->scheduled = timer_detail::Schedule(s->next, [w, g = s->gen] { Tick(w, g); });
  }

  static void Tick(const std::weak_ptr<State>& w, uint64_t g) {
    auto s = w.lock();
    if (!s) return;
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->active || s->gen != g) return;
    TimePoint now = Clock::now();
    (void)s->c.TrySend(now);  // a tick the reader has not taken yet makes this one drop
    s->next += s->period;
    if (s->next <= now) s->next = now + s->period;  // fell behind: skip the missed ticks
    ScheduleNext(s);
  }

  static void Arm(const std::shared_ptr<State>& s, Duration period) {
    if (period <= Duration::zero()) {
      std::fputs("lm::base::Ticker: non-positive period\n", stderr);
      std::abort();
    }
    s->period = period;
    s->next = Clock::now() + period;
    s->active = true;
    ScheduleNext(s);
  }
};

Ticker::Ticker(Duration period) : s_(std::make_shared<State>()) {
  std::lock_guard<std::mutex> l(s_->mu);
  State::Arm(s_, period);
}

Ticker::~Ticker() {
  if (s_) Stop();
}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    if (s_) Stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvChan<TimePoint> Ticker::C() const {
  return s_->c;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->DisarmLocked();
}

void Ticker::Reset(Duration period) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->DisarmLocked();
  State::Arm(s_, period);
}

Error Sleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Err();
  Timer t(d);
  Result<TimePoint> r = t.C().Recv(ctx);
  return r.ok() ? Error() : r.error();
}

}  // namespace lm::base
