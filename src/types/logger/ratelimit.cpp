// The rate-limited Logf: a token bucket per format text, the most recently
// used formats kept in a bounded list.

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "envknob/envknob.h"
#include "types/logger/logger.h"

namespace lm::types::logger {

namespace {

// Formats containing one of these are never limited.
constexpr std::array<std::string_view, 5> rateFree = {
    "magicsock: disco: ", "magicsock: ParseEndpoint:", "SetPrefs: %v", "peer keys: %s",
    "v%v peers: %v",
};

bool isRateFree(std::string_view format) {
  for (std::string_view s : rateFree) {
    if (format.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Fixed on first use: LM_DEBUG_LOG_RATE=all turns limiting off.
bool disableRateLimit() {
  static const bool disabled = envknob::String("LM_DEBUG_LOG_RATE") == "all";
  return disabled;
}

struct tokenBucket {
  int64_t remaining;
  int64_t max;
  std::chrono::nanoseconds tick;
  Time t;

  // Credits the whole ticks between t and now; the fraction of a tick stays
  // in the gap and counts next time. A clock that went backwards gives a
  // negative count, which takes tokens away and moves t back.
  void AdvanceTo(Time now) {
    int64_t ticks = (now - t) / tick;
    t += ticks * tick;
    remaining = std::min(max, remaining + ticks);
  }
};

struct limitData {
  tokenBucket bucket;
  // 0: passing. 1 or more: held back, with nBlocked-1 lines dropped since the
  // warning.
  int64_t nBlocked = 0;
};

// One node of the recency list; the map's keys point into `format`, which a
// node keeps for its whole life.
struct cacheEntry {
  std::string format;
  limitData lim;
};

class limiter {
 public:
  limiter(Logf logf, std::chrono::nanoseconds f, int burst, int maxCache,
          std::function<Time()> timeNow)
      : logf_(std::move(logf)),
        f_(f),
        burst_(burst),
        maxCache_(maxCache),
        timeNow_(std::move(timeNow)) {}

  void log(std::string_view format, base::Args args) {
    bool warn = false;
    std::list<cacheEntry> evicted;  // freed after the lock is released
    {
      std::unique_lock lock(mu_);
      limitData* lim = lookupLocked(format, evicted);
      if (!lim) {
        lock.unlock();
        logf_.Logv(format, args);
        return;
      }
      limitData& rl = *lim;
      rl.bucket.AdvanceTo(timeNow_());

      if (rl.nBlocked > 0 && rl.bucket.remaining >= 2) {
        if (rl.nBlocked > 1) {
          logf_("[RATELIMIT] format(%q) (%d dropped)", format, rl.nBlocked - 1);
        }
        rl.nBlocked = 0;
      }
      if (rl.nBlocked == 0 && rl.bucket.remaining > 0) {
        --rl.bucket.remaining;
      } else {
        ++rl.nBlocked;
        return;
      }
      if (rl.bucket.remaining == 0) {
        rl.nBlocked = 1;
        warn = true;
      }
    }
    logf_.Logv(format, args);
    if (warn) logf_("[RATELIMIT] format(%q)", format);
  }

 private:
  // The format's limit data, moved to the front of the recency list or made
  // new; null for a format that is never limited. Only limited formats are
  // kept, so a known format skips the scan for the rate-free texts. A new
  // entry beyond maxCache pushes out the least recently used one, which is
  // moved into `evicted`.
  limitData* lookupLocked(std::string_view format, std::list<cacheEntry>& evicted) {
    if (auto it = msgLim_.find(format); it != msgLim_.end()) {
      msgCache_.splice(msgCache_.begin(), msgCache_, it->second);
      return &it->second->lim;
    }
    if (isRateFree(format)) return nullptr;
    msgCache_.push_front(cacheEntry{std::string(format), limitData{}});
    auto ele = msgCache_.begin();
    ele->lim.bucket = tokenBucket{burst_, burst_, f_, timeNow_()};
    msgLim_.emplace(ele->format, ele);
    if (msgCache_.size() > static_cast<size_t>(std::max(maxCache_, 0))) {
      auto last = std::prev(msgCache_.end());
      msgLim_.erase(last->format);
      // Splicing keeps the node (and so `ele`, should it be the last) alive.
      evicted.splice(evicted.begin(), msgCache_, last);
    }
    return &ele->lim;
  }

  Logf logf_;
  std::chrono::nanoseconds f_;
  int64_t burst_;
  int maxCache_;
  std::function<Time()> timeNow_;

  std::mutex mu_;
  std::unordered_map<std::string_view, std::list<cacheEntry>::iterator> msgLim_;
  std::list<cacheEntry> msgCache_;  // front: most recently used
};

}  // namespace

Logf RateLimitedFnWithClock(Logf logf, std::chrono::nanoseconds f, int burst, int maxCache,
                            std::function<Time()> timeNow) {
  if (disableRateLimit()) return logf;
  auto lim = std::make_shared<limiter>(std::move(logf), f, burst, maxCache, std::move(timeNow));
  return Logf([lim](std::string_view format, base::Args args) { lim->log(format, args); });
}

}  // namespace lm::types::logger
