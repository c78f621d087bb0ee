// A Logf that keeps every line it is given, for checking what a wrapper passes on.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "types/logger/logger.h"

namespace lm::types::logger::testing {

class Sink {
 public:
  Logf logf() {
    return Logf([this](std::string_view format, base::Args args) {
      std::lock_guard lock(mu_);
      formats_.emplace_back(format);
      lines_.push_back(base::Sprintfv(format, args));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> formats() const {
    std::lock_guard lock(mu_);
    return formats_;
  }
  // The lines received since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(lines_.begin() + static_cast<long>(taken_), lines_.end());
    taken_ = lines_.size();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> formats_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
};

}  // namespace lm::types::logger::testing
