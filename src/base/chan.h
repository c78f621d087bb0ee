// Channels and select: typed queues shared between threads, with Go's rules.
//
//   Chan<T> ch(cap)       a channel with room for `cap` values. Capacity 0 is a
//                         hand-over: a value passes only from a sender straight to
//                         a receiver that is waiting for it.
//   RecvChan<T>           the receive side only (Chan<T> converts to it); a
//                         default-made RecvChan is "nil" and never becomes ready.
//
// Channels are cheap shared handles: copies refer to the same channel, and every
// operation is const and safe from any thread. Values may be move-only.
//
// Sending:
//   ch.Send(ctx, v)    blocks until the value is taken (buffered or handed over),
//                      the channel is closed (ErrChanClosed) or ctx ends (its Err()).
//   ch.TrySend(v)      never blocks: nil when the value went into the buffer or to
//                      a receiver already waiting (in Recv or in a Select on this
//                      channel), else ErrWouldBlock or ErrChanClosed. With
//                      capacity 0 it therefore succeeds only while a receiver waits.
//   A send that fails leaves an rvalue argument untouched (not moved from).
// Receiving:
//   ch.Recv(ctx)       Result<T>: a value, ErrChanClosed once the channel is
//                      closed and drained, or ctx's error when ctx ends first.
//   ch.TryRecv()       the same without blocking; ErrWouldBlock when nothing is there.
// Closing:
//   ch.Close()         wakes every waiting receiver ("closed") and sender
//                      (ErrChanClosed); buffered values can still be received.
//                      A second Close changes nothing and returns ErrChanClosed.
//
// Select waits on several receive cases at once and takes exactly one:
//
//   Selected s = Select(ctx,
//       Case(notifications, [&](Notify n) { ... }),
//       Case(trayEvents, [&](TrayEvent e) { ... }),
//       Case(invoke, [&] { ... }));
//   if (s.err) return;  // ctx ended first
//
// When several cases are ready, one is picked at random (no priority). The
// handler of the case taken runs on the calling thread after Select has released
// every lock, so it may use channels itself. A handler takes one of:
//   the value (T, T&&, const T& or auto)  not called when the channel was closed
//   std::optional<T>                       std::nullopt for a closed channel
//   nothing                                called for a value and for a close
// Case(ch) without a handler receives and discards.
//
//   Select(ctx, cases...)  blocks until a case is taken or ctx ends
//                          (then index -1 and err = ctx.Err()).
//   Select(cases...)       blocks until a case is taken.
//   TrySelect(cases...)    never blocks: index -1 when no case is ready (the
//                          "default" case).
// A nil channel's case is never taken. Closed channels are always ready.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace lm::base {

class Context;

// The value of signal-only channels, such as a context's Done channel.
struct Unit {};

// A send on a closed channel, a receive from a closed and drained one, or a
// second Close.
inline const Error ErrChanClosed{"channel closed"};
// A non-blocking operation that could not complete at once.
inline const Error ErrWouldBlock{"channel operation would block"};

namespace chan_detail {

// One blocked operation (a Select, or a blocking Send/Recv) registered on one
// or more channels. Whoever completes one of its cases first claims it with
// TryClaim; that party then moves the value and calls Finish.
class Waiter {
 public:
  static constexpr int kOpen = -1;

  bool TryClaim(int index) {
    int open = kOpen;
    return claimed_.compare_exchange_strong(open, index, std::memory_order_acq_rel);
  }
  int claimed() const { return claimed_.load(std::memory_order_acquire); }

  // Marks the claimed case complete and wakes the waiting thread. Notifies while
  // holding the lock, so the waiter cannot return (and free this object) before
  // the notification is done.
  void Finish() {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
  }

 private:
  std::atomic<int> claimed_{kOpen};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A waiter's registration on one channel for one of its cases.
struct Entry {
  Waiter* waiter = nullptr;
  int index = 0;
  void* slot = nullptr;  // receive: std::optional<T>* to fill; send: T* to move from
  bool ok = false;       // set by the completing party: a value moved (true) or a close
};

enum class SendStatus { kDone, kClosed, kBlocked };

// The type-independent part of a channel. `mu` guards every member and the
// typed buffer of the derived ChanState<T>.
class ChanCore {
 public:
  explicit ChanCore(size_t cap) : cap(cap) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  // With `mu` held: completes a receive into `slot` if it can happen now
  // (buffered value, waiting sender, or closed; *ok tells value or close).
  virtual bool TryRecvLocked(void* slot, bool* ok) = 0;
  // With `mu` held: completes a send of *value if it can happen now.
  virtual SendStatus TrySendLocked(void* value) = 0;
  virtual size_t LenLocked() const = 0;

  // Pops entries from q until one whose waiter it can claim for that entry's
  // case; entries of waiters already claimed elsewhere are dropped on the way.
  Entry* ClaimFirst(std::deque<Entry*>& q);
  Error Close();

  std::mutex mu;
  std::deque<Entry*> recvq, sendq;
  bool closed = false;
  const size_t cap;
};

template <class T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t cap) : ChanCore(cap) {}

  bool TryRecvLocked(void* slot, bool* ok) override {
    auto& out = *static_cast<std::optional<T>*>(slot);
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      // A sender blocked on the full buffer moves into the room just made.
      if (Entry* s = ClaimFirst(sendq)) {
        buf_.push_back(std::move(*static_cast<T*>(s->slot)));
        s->ok = true;
        s->waiter->Finish();
      }
      *ok = true;
      return true;
    }
    if (Entry* s = ClaimFirst(sendq)) {
      out.emplace(std::move(*static_cast<T*>(s->slot)));
      s->ok = true;
      s->waiter->Finish();
      *ok = true;
      return true;
    }
    if (closed) {
      *ok = false;
      return true;
    }
    return false;
  }

  SendStatus TrySendLocked(void* value) override {
    if (closed) return SendStatus::kClosed;
    T& v = *static_cast<T*>(value);
    if (Entry* r = ClaimFirst(recvq)) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(v));
      r->ok = true;
      r->waiter->Finish();
      return SendStatus::kDone;
    }
    if (buf_.size() < cap) {
      buf_.push_back(std::move(v));
      return SendStatus::kDone;
    }
    return SendStatus::kBlocked;
  }

  size_t LenLocked() const override { return buf_.size(); }

 private:
  std::deque<T> buf_;
};

// One case of a select as the engine sees it. A null channel is never ready.
struct Op {
  ChanCore* ch = nullptr;
  bool send = false;
  void* slot = nullptr;
};

struct Outcome {
  int index = -1;  // the case completed; -1: none was ready (non-blocking run)
  bool ok = false;
};

// Completes exactly one of ops, chosen at random among those ready; when none
// is ready, waits for one (block) or returns index -1.
Outcome Run(std::span<const Op> ops, bool block);

// The Done channel of ctx (null for a context that never ends) and its error;
// defined with Context.
ChanCore* DoneOf(const Context& ctx);
Error ErrOf(const Context& ctx);

}  // namespace chan_detail

template <class T, class F>
class RecvCase;

namespace chan_detail {

// The parameter of a handler with exactly one call signature (not generic).
template <class M>
struct ParamOf {};
template <class R, class C, class A>
struct ParamOf<R (C::*)(A)> {
  using type = A;
};
template <class R, class C, class A>
struct ParamOf<R (C::*)(A) const> {
  using type = A;
};
template <class R, class C, class A>
struct ParamOf<R (C::*)(A) noexcept> {
  using type = A;
};
template <class R, class C, class A>
struct ParamOf<R (C::*)(A) const noexcept> {
  using type = A;
};
template <class R, class A>
struct ParamOf<R (*)(A)> {
  using type = A;
};
template <class R, class A>
struct ParamOf<R (*)(A) noexcept> {
  using type = A;
};

// Whether handler F declares a std::optional<T> parameter (a handler that
// wants to see closes). Decided from the declared type, since a plain T
// parameter is invocable with an optional's contents and the reverse.
template <class F, class T>
constexpr bool TakesOptional() {
  if constexpr (requires { typename ParamOf<F>::type; }) {
    return std::is_same_v<std::remove_cvref_t<typename ParamOf<F>::type>, std::optional<T>>;
  } else if constexpr (requires { &F::operator(); }) {
    return TakesOptional<decltype(&F::operator()), T>();
  } else {
    return false;
  }
}

}  // namespace chan_detail

// The receive side of a channel.
template <class T>
class RecvChan {
 public:
  using value_type = T;

  // A nil channel: never ready, receives block until their context ends.
  RecvChan() = default;

  bool IsNil() const { return s_ == nullptr; }

  // Blocks until a value arrives or the channel is closed and drained.
  Result<T> Recv() const { return RecvOn(nullptr); }
  // Blocks until a value arrives, the channel is closed and drained, or ctx ends.
  Result<T> Recv(const Context& ctx) const {
    Result<T> r = RecvOn(chan_detail::DoneOf(ctx));
    if (!r.ok() && r.error() == ErrWouldBlock) return chan_detail::ErrOf(ctx);
    return r;
  }
  Result<T> TryRecv() const {
    std::optional<T> v;
    chan_detail::Op op{s_.get(), false, &v};
    chan_detail::Outcome o = chan_detail::Run(std::span(&op, 1), false);
    if (o.index < 0) return ErrWouldBlock;
    if (!o.ok) return ErrChanClosed;
    return std::move(*v);
  }

  // The number of values in the buffer, and the capacity.
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->LenLocked();
  }
  size_t Cap() const { return s_ ? s_->cap : 0; }

  bool operator==(const RecvChan& o) const { return s_ == o.s_; }

 protected:
  explicit RecvChan(std::shared_ptr<chan_detail::ChanState<T>> s) : s_(std::move(s)) {}
  chan_detail::ChanState<T>* state() const { return s_.get(); }

 private:
  template <class U, class F>
  friend class RecvCase;
  friend chan_detail::ChanCore* chan_detail::DoneOf(const Context& ctx);

  // Receives from this channel or, when `done` is closed first, fails with
  // ErrWouldBlock (the caller replaces it with the context's error).
  Result<T> RecvOn(chan_detail::ChanCore* done) const {
    std::optional<T> v;
    std::optional<Unit> sig;
    std::array<chan_detail::Op, 2> ops{{{s_.get(), false, &v}, {done, false, &sig}}};
    chan_detail::Outcome o = chan_detail::Run(ops, true);
    if (o.index != 0) return ErrWouldBlock;
    if (!o.ok) return ErrChanClosed;
    return std::move(*v);
  }

  std::shared_ptr<chan_detail::ChanState<T>> s_;
};

// A channel: both sides.
template <class T>
class Chan : public RecvChan<T> {
 public:
  explicit Chan(size_t cap = 0) : RecvChan<T>(std::make_shared<chan_detail::ChanState<T>>(cap)) {}

  Error Send(T&& v) const { return SendOn(nullptr, v); }
  Error Send(const T& v) const {
    T copy(v);
    return SendOn(nullptr, copy);
  }
  Error Send(const Context& ctx, T&& v) const {
    Error err = SendOn(chan_detail::DoneOf(ctx), v);
    return err == ErrWouldBlock ? chan_detail::ErrOf(ctx) : err;
  }
  Error Send(const Context& ctx, const T& v) const {
    T copy(v);
    return Send(ctx, std::move(copy));
  }

  Error TrySend(T&& v) const { return TrySendRef(v); }
  Error TrySend(const T& v) const {
    T copy(v);
    return TrySendRef(copy);
  }

  Error Close() const { return this->state()->Close(); }

 private:
  Error TrySendRef(T& v) const {
    chan_detail::Op op{this->state(), true, &v};
    chan_detail::Outcome o = chan_detail::Run(std::span(&op, 1), false);
    if (o.index < 0) return ErrWouldBlock;
    return o.ok ? Error() : ErrChanClosed;
  }
  // Sends v, or fails with ErrWouldBlock when `done` is closed first.
  Error SendOn(chan_detail::ChanCore* done, T& v) const {
    std::optional<Unit> sig;
    std::array<chan_detail::Op, 2> ops{{{this->state(), true, &v}, {done, false, &sig}}};
    chan_detail::Outcome o = chan_detail::Run(ops, true);
    if (o.index != 0) return ErrWouldBlock;
    return o.ok ? Error() : ErrChanClosed;
  }
};

// The outcome of a Select.
struct Selected {
  int index = -1;   // the case taken, counted from 0 in argument order; -1: none
  bool ok = false;  // the case received a value; false when its channel was closed
  Error err;        // Select(ctx, ...): the context's error when it ended first
};

// A receive case of a Select; made by Case().
template <class T, class F>
class RecvCase {
 public:
  static constexpr bool kIsSelectCase = true;

  RecvCase(RecvChan<T> ch, F fn) : ch_(std::move(ch)), fn_(std::move(fn)) {}

  // Used by Select.
  chan_detail::Op op() { return {ch_.s_.get(), false, &slot_}; }
  void deliver(bool ok) {
    if constexpr (chan_detail::TakesOptional<F, T>()) {
      std::invoke(fn_, std::move(slot_));
    } else if constexpr (std::is_invocable_v<F&, T&&>) {
      if (ok) std::invoke(fn_, std::move(*slot_));
    } else {
      static_assert(std::is_invocable_v<F&>, "a case handler takes T, std::optional<T> or nothing");
      std::invoke(fn_);
    }
  }

 private:
  RecvChan<T> ch_;
  F fn_;
  std::optional<T> slot_;
};

template <class T, class F>
RecvCase<T, std::decay_t<F>> Case(const RecvChan<T>& ch, F&& fn) {
  return {ch, std::forward<F>(fn)};
}
template <class T>
auto Case(const RecvChan<T>& ch) {
  return Case(ch, [] {});
}

namespace chan_detail {

template <class C>
concept SelectCase = std::remove_cvref_t<C>::kIsSelectCase;

template <class... Cases>
Selected SelectOn(const Context* ctx, bool block, Cases&... cases) {
  constexpr int n = sizeof...(Cases);
  std::optional<Unit> sig;
  std::array<Op, n + 1> ops{cases.op()..., Op{ctx ? DoneOf(*ctx) : nullptr, false, &sig}};
  Outcome o = Run(ops, block);
  Selected s;
  if (o.index < 0) return s;
  if (o.index == n) {
    s.err = ErrOf(*ctx);
    return s;
  }
  s.index = o.index;
  s.ok = o.ok;
  int i = 0;
  ((i++ == o.index ? cases.deliver(o.ok) : void()), ...);
  return s;
}

}  // namespace chan_detail

template <chan_detail::SelectCase... Cases>
Selected Select(const Context& ctx, Cases&&... cases) {
  return chan_detail::SelectOn(&ctx, true, cases...);
}
template <chan_detail::SelectCase... Cases>
Selected Select(Cases&&... cases) {
  return chan_detail::SelectOn(nullptr, true, cases...);
}
template <chan_detail::SelectCase... Cases>
Selected TrySelect(Cases&&... cases) {
  return chan_detail::SelectOn(nullptr, false, cases...);
}

}  // namespace lm::base
