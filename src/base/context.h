// Cancellation scopes.
//
// A Context ends once: when its cancel function is called, when its deadline
// passes, or when its parent ends (children end with their parent, never the
// reverse). Then Done() is closed and Err() tells why.
//
//   Context ctx = Background();              // never ends
//   auto [run, cancel] = WithCancel(ctx);    // cancel() ends run and its children
//   auto [op, stop] = WithTimeout(run, 5s);  // ends after 5 s, or with run
//
//   ctx.Done()      a channel closed when the context ends; usable with Recv and
//                   as a Select case (nil, never ready, for Background)
//   ctx.Err()       nil while live, then ErrCanceled ("context canceled") or
//                   ErrDeadlineExceeded ("context deadline exceeded"); a child
//                   ended by its parent takes the parent's error
//   ctx.Deadline()  the time at which it ends by itself, if any (the earliest
//                   of its own deadline and its ancestors')
//
// Contexts are cheap shared handles, safe to copy and use from any thread. A
// cancel function may be called any number of times from any thread; call it
// once the work is done even when the context has ended by itself, so that
// the parent forgets the child (until then the parent keeps it alive).
//
// AfterFunc(ctx, f) runs f once when ctx ends (at once if it already has), on
// the process's one callback thread, after the functions of contexts that ended
// earlier; this is how code blocked in a system call gets woken, by shutting
// down or closing its descriptor (f must be short and never wait for another
// AfterFunc function):
//
//   StopFunc stop = AfterFunc(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
//   ... blocking read on fd ...
//   stop();   // after this, f is not running and never will
//
// stop() returns true when it kept f from running; false when f has already
// run or been stopped. When f is running on another thread, stop() waits until
// it returns, so f must not wait for the thread that calls stop().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/error.h"

namespace lm::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

namespace context_detail {
struct Node;
}

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;

  RecvChan<Unit> Done() const;
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<context_detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<context_detail::Node> node_;  // null: background
};

inline Context Background() {
  return Context();
}

using CancelFunc = std::function<void()>;
using StopFunc = std::function<bool()>;

// A child of parent that also ends when its cancel function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child of parent that also ends at the deadline (with ErrDeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Runs f once, on the callback thread, when ctx ends. See the top of this file.
StopFunc AfterFunc(const Context& ctx, std::function<void()> f);

}  // namespace lm::base
