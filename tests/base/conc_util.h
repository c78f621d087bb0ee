// Helpers for the concurrency tests.
#pragma once

#include <chrono>
#include <thread>

namespace lm::base::testing {

// Generous bound for anything that must happen "soon"; tests never depend on
// how soon.
inline constexpr std::chrono::seconds kPatience{20};

// Calls pred until it returns true or kPatience has passed; returns its last answer.
template <class Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lm::base::testing
