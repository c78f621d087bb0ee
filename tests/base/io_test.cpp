/*
 * Tests ReadFull with ScriptedReader, a reader whose Read returns the next scripted step. A step
 * is a byte count filled with consecutive letters from 'a', or an error; once the script runs out,
 * Read returns ErrEOF. Each case checks the error text and the count reported through got.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include "base/base.h"

namespace lm::base {
namespace {

// Hands out scripted reads: a number of bytes (0 for an empty read), or an
// error once the script holds one.
struct ScriptedReader {
  struct Step {
    Step(size_t n = 0) : n(n) {}  // steps are written as plain counts
    Step(Error err) : err(std::move(err)) {}
    size_t n = 0;
    Error err;
  };
  std::deque<Step> steps;
  uint8_t next = 'a';

  Result<size_t> Read(std::span<uint8_t> buf) {
    if (steps.empty()) return ErrEOF;
    // The step is copied out before pop_front destroys the front element.
    Step s = steps.front();
    steps.pop_front();
    if (s.err) return s.err;
    // The count is clamped to the buffer, so a step of 9 into a 5-byte buffer fills 'a' to 'e'.
    size_t n = std::min(s.n, buf.size());
    // next persists across calls, so pieces of 2, 0 and 3 bytes still join to "abcde".
    for (size_t i = 0; i < n; i++) buf[i] = next++;
    return n;
  }
};

TEST(ReadFull, FillsTheBufferOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::deque<ScriptedReader::Step> steps;
    std::string want_err;  // "" for success
    size_t want_got;
  };
  const Error broken("connection reset");
  // A hundred empty reads outlast ReadFull's patience: if it used them all up, the script would
  // end in ErrEOF and the expected text would not match.
  std::deque<ScriptedReader::Step> idle(100, ScriptedReader::Step(size_t{0}));
  const Case cases[] = {
      {"in pieces", {{2}, {0}, {3}}, "", 5},
      {"more offered than asked", {{9}}, "", 5},
      {"ended before the first byte", {}, ErrEOF.Text(), 0},
      {"ended part-way", {{3}}, ErrUnexpectedEOF.Text(), 3},
      {"error passed on", {{1}, {broken}}, "connection reset", 1},
      {"never any data", idle, "multiple Read calls return no data or error", 0},
  };
  for (const auto& c : cases) {
    ScriptedReader r{c.steps};
    uint8_t buf[5] = {};
    // The 99 sentinel shows that got is written even on failure, for example 0 when the input ends
    // before the first byte.
    size_t got = 99;
    Error err = ReadFull(r, std::span<uint8_t>(buf), &got);
    EXPECT_EQ(err ? err.Text() : "", c.want_err) << c.name;
    EXPECT_EQ(got, c.want_got) << c.name;
    if (!err) {
      EXPECT_EQ(std::string(buf, buf + 5), "abcde") << c.name;
    }
  }
}

}  // namespace
}  // namespace lm::base
