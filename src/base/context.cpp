#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/timer_queue.h"

namespace lm::base {
namespace context_detail {

// One AfterFunc registration.
class AfterState : public std::enable_shared_from_this<AfterState> {
 public:
  explicit AfterState(std::function<void()> f) : f_(std::move(f)) {}

  // Queues f for the callback thread unless it was stopped or queued before.
  void Start() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (phase_ != Phase::kPending) return;
      phase_ = Phase::kQueued;
    }
    timer_detail::RunSoon([self = shared_from_this()] { self->Run(); });
  }

  bool Stop() {
    std::unique_lock<std::mutex> l(mu_);
    switch (phase_) {
      case Phase::kPending:
      case Phase::kQueued:  // not started: it will not be
        phase_ = Phase::kStopped;
        return true;
      case Phase::kRunning:
        // f calling its own stop must not wait for itself.
        if (runner_ != std::this_thread::get_id()) {
          cv_.wait(l, [&] { return phase_ == Phase::kFinished; });
        }
        return false;
      case Phase::kFinished:
      case Phase::kStopped:
        return false;
    }
    return false;
  }

 private:
  enum class Phase { kPending, kQueued, kRunning, kFinished, kStopped };

  void Run() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (phase_ != Phase::kQueued) return;  // stopped while queued
      phase_ = Phase::kRunning;
      runner_ = std::this_thread::get_id();
    }
    f_();
    f_ = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    phase_ = Phase::kFinished;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kPending;
  std::thread::id runner_;
  std::function<void()> f_;  // used only by the thread that runs it
};

struct Node {
  Chan<Unit> done;  // closed when the context ends, after err is set
  std::optional<TimePoint> deadline;
  std::weak_ptr<Node> parent;

  std::mutex mu;  // guards the members below
  Error err;
  std::unordered_map<Node*, std::shared_ptr<Node>> children;
  std::unordered_map<AfterState*, std::shared_ptr<AfterState>> afters;
  uint64_t timer = 0;  // the deadline's timer queue id, 0 when none

  // A context dropped before its deadline frees the timer's slot at once.
  ~Node() {
    if (timer) timer_detail::Cancel(timer);
  }

  // Ends this context and its subtree with err; the first call wins. `detach`
  // also removes it from its parent (not needed when the parent is ending it).
  void Cancel(const Error& e, bool detach) {
    std::unordered_map<Node*, std::shared_ptr<Node>> kids;
    std::unordered_map<AfterState*, std::shared_ptr<AfterState>> funcs;
    uint64_t t = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      funcs.swap(afters);
      t = std::exchange(timer, 0);
    }
    done.Close();
    if (t) timer_detail::Cancel(t);
    for (auto& [_, kid] : kids) kid->Cancel(e, false);
    for (auto& [_, f] : funcs) f->Start();
    if (detach) {
      if (auto p = parent.lock()) {
        std::lock_guard<std::mutex> l(p->mu);
        p->children.erase(this);
      }
    }
  }
};

}  // namespace context_detail

using context_detail::AfterState;
using context_detail::Node;

struct ContextAccess {
  static const std::shared_ptr<Node>& node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<Node> n) { return Context(std::move(n)); }
};

RecvChan<Unit> Context::Done() const {
  return node_ ? RecvChan<Unit>(node_->done) : RecvChan<Unit>();
}

Error Context::Err() const {
  if (!node_) return {};
  std::lock_guard<std::mutex> l(node_->mu);
  return node_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

namespace {

// A new child of parent, registered so that it ends with the parent.
std::shared_ptr<Node> NewChild(const Context& parent, std::optional<TimePoint> deadline) {
  auto n = std::make_shared<Node>();
  n->deadline = deadline;
  const auto& p = ContextAccess::node(parent);
  if (!p) return n;
  n->parent = p;
  Error parentErr;
  {
    std::lock_guard<std::mutex> l(p->mu);
    parentErr = p->err;
    if (!parentErr) p->children.emplace(n.get(), n);
  }
  if (parentErr) n->Cancel(parentErr, false);
  return n;
}

CancelFunc CancelOf(const std::shared_ptr<Node>& n) {
  return [n] { n->Cancel(ErrCanceled, true); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewChild(parent, parent.Deadline());
  return {ContextAccess::Make(n), CancelOf(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) {
    return WithCancel(parent);  // the parent ends first anyway
  }
  auto n = NewChild(parent, deadline);
  if (Clock::now() >= deadline) {
    n->Cancel(ErrDeadlineExceeded, true);
  } else {
    std::lock_guard<std::mutex> l(n->mu);
    if (!n->err) {
      std::weak_ptr<Node> w = n;
      n->timer = timer_detail::Schedule(deadline, [w] {
        if (auto live = w.lock()) live->Cancel(ErrDeadlineExceeded, true);
      });
    }
  }
  return {ContextAccess::Make(n), CancelOf(n)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> f) {
  auto st = std::make_shared<AfterState>(std::move(f));
  const auto& n = ContextAccess::node(ctx);
  if (!n) return [st] { return st->Stop(); };  // the background never ends
  bool ended = false;
  {
    std::lock_guard<std::mutex> l(n->mu);
    ended = static_cast<bool>(n->err);
    if (!ended) n->afters.emplace(st.get(), st);
  }
  if (ended) st->Start();
  std::weak_ptr<Node> w = n;
  return [st, w] {
    bool stopped = st->Stop();
    if (stopped) {
      if (auto live = w.lock()) {
        std::lock_guard<std::mutex> l(live->mu);
        live->afters.erase(st.get());
      }
    }
    return stopped;
  };
}

namespace chan_detail {

ChanCore* DoneOf(const Context& ctx) {
  const auto& n = ContextAccess::node(ctx);
  return n ? n->done.s_.get() : nullptr;
}

Error ErrOf(const Context& ctx) {
  return ctx.Err();
}

}  // namespace chan_detail
}  // namespace lm::base
