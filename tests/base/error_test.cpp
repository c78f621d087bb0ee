/*
 * Tests that Error compares by identity rather than by text, with Is following wrapped causes,
 * that errno values map to the standard conditions, and that Result holds either a value or an
 * Error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/base.h"

namespace lm::base {
namespace {

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "<nil>");
  Error a("boom"), b("boom");
  EXPECT_TRUE(a);
  // Two errors with the same text are still distinct, because equality follows identity; copies of
  // one error compare equal.
  EXPECT_NE(a, b) << "errors compare by identity, not text";
  Error copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_TRUE(Is(copy, a));
  EXPECT_FALSE(Is(a, b));
}

TEST(Error, ErrnoMapsToTheStandardConditions) {
  Error e = Error::FromErrno(ENOENT, "open", "/nope");
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  // The %w wrapper keeps e as its cause, so Is still finds ErrNotExist beneath it.
  EXPECT_TRUE(Is(Errorf("reading: %w", e), ErrNotExist));
  EXPECT_TRUE(Is(Error::FromErrno(EEXIST), ErrExist));
  EXPECT_TRUE(Is(Error::FromErrno(EACCES, "open"), ErrPermission));
  EXPECT_FALSE(Is(Error::FromErrno(EIO, "read"), ErrNotExist));
  // An errno with no standard condition is still kept and can be read back.
  EXPECT_EQ(Error::FromErrno(EIO, "read").Errno(), EIO);
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> ok(std::string("v"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_FALSE(ok.error());
  Result<std::string> bad(ErrClosed);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ErrClosed);
  EXPECT_EQ(bad.error().Text(), "use of closed network connection");
}

}  // namespace
}  // namespace lm::base
