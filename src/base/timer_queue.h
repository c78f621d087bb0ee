// The shared timer thread behind deadlines, Timer and Ticker (private to base).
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

}  // namespace lm::base::timer_detail
