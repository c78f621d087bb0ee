/*
 * Tests opt::Bool, a value that is true, false or unset: building it, parsing text, formatting it,
 * and reading and writing it as JSON through Rec.
 */
#include "types/opt/opt.h"

#include <gtest/gtest.h>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::types::opt {
namespace {

// B carries kOmitEmpty, so an unset default B is left out of the output, while A is always
// written.
struct Rec {
  Bool A;
  Bool B;
  static constexpr auto JsonFields() {
    return std::tuple{base::JsonMember("A", &Rec::A),
                      base::JsonMember("B", &Rec::B, base::kOmitEmpty)};
  }
};

TEST(OptBool, Values) {
  EXPECT_EQ(Bool().Get(), std::nullopt);
  EXPECT_EQ(Bool::From(true).Get(), true);
  EXPECT_TRUE(Bool::From(false).EqualBool(false));
  EXPECT_FALSE(Bool().EqualBool(false));
  EXPECT_EQ(Bool::Parse("unset")->Get(), std::nullopt);
  EXPECT_EQ(Bool::Parse("maybe").error().Text(), R"(invalid opt.Bool value "maybe")");
  // %v prints an unset default as an empty string, but %q of a parsed "unset" prints it quoted, so
  // the two are told apart.
  EXPECT_EQ(base::Sprintf("%v|%v|%q", Bool::From(true), Bool(), *Bool::Parse("unset")),
            "true||\"unset\"");
}

TEST(OptBool, Json) {
  struct Case {
    Bool a, b;
    const char* want;
  };
  const Case cases[] = {
      {Bool(), Bool(), R"({"A":null})"},
      {Bool::From(true), Bool::From(false), R"({"A":true,"B":false})"},
      {*Bool::Parse("unset"), *Bool::Parse("unset"), R"({"A":null,"B":null})"},
  };
  for (const auto& c : cases) {
    Rec r{c.a, c.b};
    EXPECT_EQ(*base::Marshal(r), c.want);
  }
  Rec r{Bool::From(true), Bool::From(true)};
  ASSERT_FALSE(base::Unmarshal(R"({"A":null,"B":false})", r));
  EXPECT_EQ(r.A, Bool());
  EXPECT_EQ(r.B, Bool::From(false));
  for (const char* bad : {R"({"A":"true"})", R"({"A":1})", R"({"A":{}})", R"({"A":[true]})"}) {
    Rec x;
    base::Error e = base::Unmarshal(bad, x);
    ASSERT_TRUE(e) << bad;
    // Takes the raw value between {"A": and the closing brace: for {"A":1}, size 7 gives substr(5,
    // 1), which is "1".
    std::string raw = std::string(bad).substr(5, std::string(bad).size() - 6);
    EXPECT_EQ(e.Text(), base::Sprintf("invalid opt.Bool value %q", raw));
  }
}

}  // namespace
}  // namespace lm::types::opt
