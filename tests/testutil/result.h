// GoogleTest helpers for base::Result.
#pragma once

#include <gtest/gtest.h>

#include <utility>

// Declares `var` as the value of a Result expression, or fails the test (and
// returns from it) with the Result's error text.
#define MUST(var, expr)                                          \
  auto var##_result = (expr);                                    \
  ASSERT_TRUE(var##_result.ok()) << var##_result.error().Text(); \
  auto var = std::move(*var##_result)
