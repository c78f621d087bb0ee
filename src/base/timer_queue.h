// The shared timer thread behind deadlines, Timer and Ticker, and the shared
// callback thread behind AfterFunc (private to base). These are base's only
// threads: kBaseThreads, each started on first use and joined when the
// process's static objects are destroyed.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace lm::base::timer_detail {

// Runs fn on the timer thread at `when` (at once if it has passed). Callbacks
// run one at a time and must return quickly: they only hand values over without
// blocking or cancel contexts. Returns an id for Cancel (never 0).
uint64_t Schedule(TimePoint when, std::function<void()> fn);

// Removes a callback that has not started yet; returns whether it did.
bool Cancel(uint64_t id);

// Runs fn on the callback thread, after the functions posted before it. fn may
// block for a moment (closing a descriptor, taking a lock) but must not wait
// for another posted function.
void RunSoon(std::function<void()> fn);

inline constexpr int kBaseThreads = 2;

}  // namespace lm::base::timer_detail
