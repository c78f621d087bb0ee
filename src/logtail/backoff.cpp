// The wait between failed uploads.
#include <algorithm>
#include <cmath>
#include <random>

#include "logtail/logtail.h"

namespace lm::logtail {

namespace {
double defaultRand() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}
}  // namespace

Backoff::Backoff(std::string name, std::function<void(std::string_view)> logf, base::Duration max)
    : Sleep([](const base::Context& ctx, base::Duration d) { return base::Sleep(ctx, d); }),
      Rand(defaultRand),
      name_(std::move(name)),
      logf_(std::move(logf)),
      max_(max) {}

void Backoff::BackOff(const base::Context& ctx, const base::Error& err) {
  if (!err) {
    n_ = 0;
    return;
  }
  if (ctx.Err()) return;
  n_++;
  using std::chrono::nanoseconds;
  // n² × 10 ms, capped; computed in floating point so a long run of failures
  // cannot overflow before the cap applies.
  double base = std::min(static_cast<double>(n_) * n_ * 10e6,
                         static_cast<double>(std::chrono::duration_cast<nanoseconds>(max_).count()));
  auto wait = nanoseconds(static_cast<int64_t>(base * (0.5 + Rand())));
  auto d = std::chrono::duration_cast<base::Duration>(wait);
  if (d >= LogLongerThan && logf_) {
    logf_(base::Sprintf("%s: [v1] backoff: %d msec\n", name_,
                        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  }
  Sleep(ctx, d);
}

}  // namespace lm::logtail
