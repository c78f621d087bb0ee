// The pool of JSON encoders behind Logf::JSON.

#include <mutex>
#include <vector>

#include "types/logger/logger.h"

namespace lm::types::logger::logger_detail {

namespace {

class jencPool {
 public:
  jenc* get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        jenc* j = idle_.back();
        idle_.pop_back();
        return j;
      }
    }
    return new jenc();
  }
  void put(jenc* j) {
    std::lock_guard lock(mu_);
    idle_.push_back(j);
  }

 private:
  std::mutex mu_;
  std::vector<jenc*> idle_;
};

// Lives until the process ends; idle encoders stay reachable from it.
jencPool& pool() {
  static jencPool& p = *new jencPool;
  return p;
}

}  // namespace

void jencReturn::operator()(jenc* j) const {
  pool().put(j);
}

jencPtr getJenc() {
  return jencPtr(pool().get());
}

}  // namespace lm::types::logger::logger_detail
