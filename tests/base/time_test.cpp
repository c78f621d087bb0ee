/*
 * Checks Time parsing and formatting in RFC 3339 form, its JSON encoding and its Unix conversions,
 * by comparing results with literal strings and numbers. A parsed time keeps its offset: Equal
 * compares instants, == also compares offsets, and UTC() normalises the offset. Parse errors begin
 * with a prefix quoting the input, and Unmarshal passes them back as its error.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::base {
namespace {

TEST(Time, ZeroTime) {
  // A default Time is 1 January of year 1, UTC, which lies 62135596800 seconds before the Unix
  // epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*Marshal(zero), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  auto back = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->IsZero());
  EXPECT_EQ(Time::Unix(0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
}

TEST(Time, TextRoundTrips) {
  struct Case {
    const char* in;
    const char* want;  // "" when it prints as it came
  };
  const Case cases[] = {
      {"2024-05-01T10:20:30Z", ""},
      {"2024-05-01T10:20:30.5Z", ""},
      {"2024-05-01T10:20:30.123456789Z", ""},
      {"2024-05-01T10:20:30.120000000Z", "2024-05-01T10:20:30.12Z"},
      {"2024-05-01T10:20:30.1234567891234Z", "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T12:20:30+02:00", ""},
      {"2024-05-01T04:50:30.25-05:30", ""},
      {"2024-05-01T10:20:30+00:00", "2024-05-01T10:20:30Z"},
      {"2024-02-29T23:59:59Z", ""},
      {"1999-12-31T23:59:59.999Z", ""},
      {"9999-12-31T23:59:59Z", ""},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Text();
    // An empty want means the output must equal the input; otherwise trailing fractional zeros are
    // trimmed, digits past nanoseconds are dropped, and +00:00 prints as Z.
    EXPECT_EQ(t->FormatRFC3339Nano(), *c.want ? c.want : c.in);
  }
  auto a = *Time::ParseRFC3339("2024-05-01T12:20:30+02:00");
  auto b = *Time::ParseRFC3339("2024-05-01T10:20:30Z");
  EXPECT_TRUE(a.Equal(b)) << "the same instant";
  EXPECT_NE(a, b) << "but not the same offset";
  EXPECT_EQ(a.UTC(), b);
  EXPECT_EQ(b.UnixSeconds(), 1714558830);
  // A fixed-offset zone prints its offset again as its name, and the fraction appears only when it
  // is nonzero.
  EXPECT_EQ(a.String(), "2024-05-01 12:20:30 +0200 +0200");
  EXPECT_EQ(Time::Unix(1714558830, 500000000).String(), "2024-05-01 10:20:30.5 +0000 UTC");
  EXPECT_EQ(Time::Date(2024, 5, 1, 10, 20, 30, 0), b);
  EXPECT_TRUE(Time::Unix(-1).Before(Time::Unix(0)));
  // Minus one second plus half a second lands half a second before the epoch.
  EXPECT_EQ(Time::Unix(-1, 500000000).FormatRFC3339Nano(), "1969-12-31T23:59:59.5Z");
}

TEST(Time, ParseErrors) {
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z", "2024-5-01T10:20:30Z",
        "2024-13-01T10:20:30Z", "2023-02-29T10:20:30Z", "2024-05-01T24:00:00Z",
        "2024-05-01T10:60:00Z", "2024-05-01T10:20:60Z", "2024-05-01T10:20:30.Z",
        "2024-05-01T10:20:30+0200", "2024-05-01T10:20:30+24:00", "2024-05-01T10:20:30Zx",
        "2024-05-01t10:20:30z"}) {
    auto t = Time::ParseRFC3339(bad);
    ASSERT_FALSE(t.ok()) << bad;
    // rfind at position 0 tests only the prefix, because the reason after the colon differs from
    // case to case.
    EXPECT_EQ(t.error().Text().rfind(Sprintf("parsing time %q: ", bad), 0), 0u) << t.error().Text();
  }
  // A non-digit in any fixed field is a malformed text, not a number.
  for (const char* bad : {"R022-06-30T22:00:00Z", "20x4-06-30T22:00:00Z", "2024-0x-30T22:00:00Z",
                          "2024-06-x0T22:00:00Z", "2024-06-30T2x:00:00Z", "2024-06-30T22:x0:00Z",
                          "2024-06-30T22:00:0xZ"}) {
    auto t = Time::ParseRFC3339(bad);
    ASSERT_FALSE(t.ok()) << bad;
    // Here the whole message is fixed, so every such input gets the same reason.
    EXPECT_EQ(t.error().Text(), Sprintf("parsing time %q: not in RFC 3339 form", bad));
  }
}

TEST(Time, Json) {
  struct Rec {
    Time T;
    std::optional<Time> P;
    static constexpr auto JsonFields() {
      return std::tuple{JsonMember("T", &Rec::T), JsonMember("P", &Rec::P, kOmitEmpty)};
    }
  };
  Rec r;
  r.T = Time::Unix(1714558830, 1000);
  // A falsy Error means success; null for T keeps the preset value, while P is parsed with its
  // offset kept.
  ASSERT_FALSE(Unmarshal(R"({"T":null,"P":"2024-05-01T12:20:30+02:00"})", r));
  EXPECT_EQ(r.T, Time::Unix(1714558830, 1000)) << "null leaves a time unchanged";
  // 1000 ns prints as .000001 because trailing zeros are trimmed, and P keeps its +02:00 offset.
  EXPECT_EQ(*Marshal(r), R"({"T":"2024-05-01T10:20:30.000001Z","P":"2024-05-01T12:20:30+02:00"})");
  EXPECT_EQ(Unmarshal(R"({"T":"yesterday"})", r).Text(),
            R"(parsing time "yesterday": not in RFC 3339 form)");
  // A text found wrong only at its end leaves the time as it was.
  EXPECT_TRUE(Unmarshal(R"({"T":"2024-05-01T10:20:30Zx"})", r));
  EXPECT_EQ(r.T, Time::Unix(1714558830, 1000));
  // A year past 9999 makes Marshal fail with an error that names the allowed range.
  auto far = Marshal(Time::Date(10000, 1, 1, 0, 0, 0, 0));
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

}  // namespace
}  // namespace lm::base
