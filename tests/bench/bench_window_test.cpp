// bench_window with a window program that ends at once, in place of the
// subject and of the baseline: the round is no figure, so the goal reads
// MISSED with the reason, and the program exits non-zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_session/desktop_session.h"

namespace {

TEST(BenchWindow, AProgramThatEndsAtOnceMissesTheGoalAndFailsTheRun) {
  struct Case {
    const char* flag;
    const char* reason;
  } cases[] = {
      {"--window-program",
       "(gui-first-notification failed: the window process ended before its page took a "
       "notification (exit status 3))"},
      {"--blank-program",
       "(blank-window failed: the blank window ended before its page loaded (exit status 3))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    auto r = lm::desktop_session::Exec({BENCH_WINDOW, c.flag, EXITS_AT_ONCE}, {},
                                       std::chrono::minutes(4));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_NE(r->out.find("goal window-first-notification-vs-blank-page: n/a (target <= 2) MISSED " +
                          std::string(c.reason) + "\n"),
              std::string::npos)
        << r->out << r->err;
  }
}

}  // namespace
