// The threads of this process, from /proc/self/task.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "testutil/read_file.h"

namespace lm::testutil {

// The first call starts and joins one thread, so that threads a runtime starts
// with the process's first thread (ThreadSanitizer's background thread) are
// already there and counted in every figure alike.
inline int ThreadCount() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// How many threads carry one of these names.
inline int ThreadsNamed(std::initializer_list<std::string_view> names) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto comm = ReadWhole(it->path() / "comm");
    if (!comm.ok()) continue;  // ended in between
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    for (std::string_view name : names) n += *comm == name ? 1 : 0;
  }
  return n;
}

}  // namespace lm::testutil
