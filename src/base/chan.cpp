#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace lm::base::chan_detail {

Entry* ChanCore::ClaimFirst(std::deque<Entry*>& q) {
  while (!q.empty()) {
    Entry* e = q.front();
    q.pop_front();
    if (e->waiter->TryClaim(e->index)) return e;
  }
  return nullptr;
}

Error ChanCore::Close() {
  std::lock_guard<std::mutex> l(mu);
  if (closed) return ErrChanClosed;
  closed = true;
  for (auto* q : {&recvq, &sendq}) {
    while (Entry* e = ClaimFirst(*q)) {
      e->ok = false;
      e->waiter->Finish();
    }
  }
  return {};
}

namespace {

// Every party that locks more than one channel locks them in address order.
class LockSet {
 public:
  explicit LockSet(std::span<const Op> ops) {
    for (const Op& op : ops) {
      if (op.ch) chans_.push_back(op.ch);
    }
    std::sort(chans_.begin(), chans_.end());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
  }
  bool empty() const { return chans_.empty(); }
  void Lock() {
    for (ChanCore* c : chans_) c->mu.lock();
  }
  void Unlock() {
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->mu.unlock();
  }

 private:
  std::vector<ChanCore*> chans_;
};

std::minstd_rand& Rng() {
  thread_local std::minstd_rand rng(static_cast<unsigned>(
      std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return rng;
}

// With every channel of op locked: completes the case now if it is ready.
bool TryOp(const Op& op, bool* ok) {
  if (!op.send) return op.ch->TryRecvLocked(op.slot, ok);
  switch (op.ch->TrySendLocked(op.slot)) {
    case SendStatus::kDone:
      *ok = true;
      return true;
    case SendStatus::kClosed:
      *ok = false;
      return true;
    case SendStatus::kBlocked:
      break;
  }
  return false;
}

void Remove(std::deque<Entry*>& q, Entry* e) {
  auto it = std::find(q.begin(), q.end(), e);
  if (it != q.end()) q.erase(it);
}

}  // namespace

Outcome Run(std::span<const Op> ops, bool block) {
  LockSet locks(ops);
  if (locks.empty()) {
    if (block) Waiter().Wait();  // nothing can ever become ready
    return {};
  }

  // Look at the cases in random order so that no ready case is preferred.
  std::vector<int> order;
  order.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].ch) order.push_back(static_cast<int>(i));
  }
  std::shuffle(order.begin(), order.end(), Rng());

  locks.Lock();
  for (int i : order) {
    bool ok = false;
    if (TryOp(ops[i], &ok)) {
      locks.Unlock();
      return {i, ok};
    }
  }
  if (!block) {
    locks.Unlock();
    return {};
  }

  // Nothing ready: register on every channel and wait for a party to claim
  // one of the cases.
  Waiter w;
  std::vector<Entry> entries(ops.size());
  for (int i : order) {
    entries[i] = Entry{&w, i, ops[i].slot, false};
    (ops[i].send ? ops[i].ch->sendq : ops[i].ch->recvq).push_back(&entries[i]);
  }
  locks.Unlock();

  w.Wait();

  locks.Lock();
  for (int i : order) Remove(ops[i].send ? ops[i].ch->sendq : ops[i].ch->recvq, &entries[i]);
  locks.Unlock();

  int won = w.claimed();
  return {won, entries[won].ok};
}

}  // namespace lm::base::chan_detail
