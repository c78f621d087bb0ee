// Timers and tickers that deliver on channels, and a cancellable sleep.
//
//   Timer t(2s);          sends the time once on t.C() after 2 s
//   Timer t;              made stopped; t.Reset(d) starts it
//   t.Stop()              true when it stopped a timer that had not fired yet
//   t.Reset(d)            restarts it to fire d from now; true when it was running
//
//   Ticker k(1s);         sends the time on k.C() every second
//   k.Stop(), k.Reset(d)  stops it; restarts it with period d (first tick d from now)
//
// C() has room for one value, so the timer thread never waits for a reader: a
// ticker whose reader is slow drops ticks instead of queueing them. After Stop
// or Reset returns, no value from before the call is left in C() or sent to it
// later. The channels work in Select with any other case. Destroying a Timer or
// Ticker stops it. All of this runs on one shared timer thread that sleeps on a
// condition variable between deadlines; nothing polls.
//
// Sleep(ctx, d) waits d, or less when ctx ends first (then it returns ctx.Err()).
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/context.h"

namespace lm::base {

class Timer {
 public:
  Timer();  // stopped
  explicit Timer(Duration d);
  ~Timer();
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept;

  RecvChan<TimePoint> C() const;
  bool Stop();
  bool Reset(Duration d);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

class Ticker {
 public:
  // The period must be positive.
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&&) noexcept;

  RecvChan<TimePoint> C() const;
  void Stop();
  void Reset(Duration period);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

Error Sleep(const Context& ctx, Duration d);

}  // namespace lm::base
