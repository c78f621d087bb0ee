// A small seeded random source (splitmix64): the same seed gives the same
// generated network and the same churn.
#pragma once

#include <cstdint>

namespace lm::cmd::larkmesh_devd {

class Rand {
 public:
  explicit Rand(uint64_t seed) : s_(seed) {}

  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n); 0 when n is 0.
  uint64_t Intn(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // A number in [0, 1).
  double Float() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  bool Chance(double p) { return Float() < p; }
  template <class C>
  const auto& Pick(const C& c) {
    return c[Intn(std::size(c))];
  }

 private:
  uint64_t s_;
};

}  // namespace lm::cmd::larkmesh_devd
