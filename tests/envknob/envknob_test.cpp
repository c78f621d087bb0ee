/*
 * Tests the environment knob readers against one variable, which TearDown unsets after each test
 * so every test starts without it. The tests cover plain strings, the accepted boolean spellings,
 * an empty value acting like an unset one, the exit on an unknown boolean, and the Once types
 * keeping their first read.
 */
#include "envknob/envknob.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace lm::envknob {
namespace {

constexpr const char* kVar = "LM_TEST_KNOB";

class EnvknobTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kVar); }
  static void set(const char* v) { ::setenv(kVar, v, 1); }
};

TEST_F(EnvknobTest, String) {
  EXPECT_EQ(String(kVar), "");
  set("all");
  EXPECT_EQ(String(kVar), "all");
  set("");
  EXPECT_EQ(String(kVar), "");
}

TEST_F(EnvknobTest, BoolLists) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    set(v);
    EXPECT_TRUE(boolOr(kVar, false)) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    set(v);
    EXPECT_FALSE(boolOr(kVar, true)) << v;
  }
  // Only exact spellings parse: other case mixes, padding and other words give no value.
  for (const char* v : {"yes", "tRUE", "2", " 1", "1 ", "on"}) {
    EXPECT_EQ(parseBool(v), std::nullopt) << v;
  }
}

TEST_F(EnvknobTest, BoolDefault) {
  EXPECT_TRUE(boolOr(kVar, true));
  EXPECT_FALSE(boolOr(kVar, false));
  set("");
  EXPECT_TRUE(boolOr(kVar, true));
  EXPECT_FALSE(boolOr(kVar, false));
}

TEST_F(EnvknobTest, BadBoolEndsTheProcess) {
  set("yes");
  EXPECT_EXIT(boolOr(kVar, false), ::testing::ExitedWithCode(1),
              "invalid boolean environment variable LM_TEST_KNOB value \"yes\"\n");
  set("a\"b\n");
  // The value is printed quoted with escapes, as "a\"b\n"; in the regex each doubled backslash
  // matches one backslash.
  EXPECT_EXIT(boolOr(kVar, true), ::testing::ExitedWithCode(1), R"(value "a\\"b\\n")");
}

// Both knobs are built before the variable is set, so the value they keep is the one their first
// Get sees.
TEST_F(EnvknobTest, OnceKeepsTheFirstValue) {
  OnceBool b(kVar, false);
  OnceString s(kVar);
  set("1");
  EXPECT_TRUE(b.Get());
  EXPECT_EQ(s.Get(), "1");
  set("0");
  EXPECT_TRUE(b.Get());
  EXPECT_EQ(s.Get(), "1");
  // A fresh knob reads the current value.
  EXPECT_FALSE(OnceBool(kVar, true).Get());
}

}  // namespace
}  // namespace lm::envknob
