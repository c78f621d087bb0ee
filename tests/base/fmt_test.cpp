/*
 * Tests for Sprintf, Quote and Errorf, which follow Go's fmt conventions. These cover verbs with
 * flags, width and precision; shortest float forms; Go escapes in quoting; Go-style type names for
 * %T and %#v; the printing of records, containers and durations; and the %! markers written for
 * mismatched, missing or extra arguments. Errorf keeps the argument of %w as the cause that Is and
 * Cause find.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/base.h"

namespace lm::base {
namespace {

using namespace std::chrono_literals;

struct Named {
  // A String method is enough for the type to print with %v, %s and %q.
  std::string String() const { return "named!"; }
};
struct WithGo {
  int n = 3;
  std::string String() const { return "n=3"; }
  // GoString serves %#v and kTypeName serves %T.
  std::string GoString() const { return "main.WithGo{n:3}"; }
  static constexpr std::string_view kTypeName = "main.WithGo";
};
struct Plain {};
enum class Color { kRed = 1, kBlue = 2 };
// Found for the enum and used by %v and %s, while %d prints the underlying number.
std::string_view ToString(Color c) {
  return c == Color::kRed ? "red" : "blue";
}
// Without a ToString, %v falls back to the number.
enum class Bare { kA = 7 };

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // In the first case, %05d pads -42 to width 5 with the sign first, giving -0042, and %.0d of 0
  // prints nothing. %.2s counts characters rather than bytes, and %.1f of 2.25 gives 2.2, because
  // the exact tie rounds to even.
  const Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, -42, 42, 42),
       "42|   42|42   |-0042|+42| 42"},
      {Sprintf("%x|%X|%#x|%08b|%o|%#o", 255, 255, 255, 5, 8, 8), "ff|FF|0xff|00000101|10|010"},
      {Sprintf("%.3d|%.0d|%c|%q|%U", 7, 0, 0x4E2D, 'x', 0x41), "007||中|'x'|U+0041"},
      {Sprintf("%v %v %v", int64_t(-9223372036854775807 - 1), uint64_t(18446744073709551615ull),
               uint8_t(200)),
       "-9223372036854775808 18446744073709551615 200"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%s|%10s|%-10s|%.2s|%q", "abc", "abc", "abc", "中文字", "a\"b"),
       "abc|       abc|abc       |中文|\"a\\\"b\""},
      {Sprintf("%x|% x|%#x|%X", "hi", "hi", "hi", "\xff"), "6869|68 69|0x6869|FF"},
      {Sprintf("%5.1f|%.1f|%f|%e|%.2e", 3.14159, 2.25, 1.5, 1234.5678, 0.000123),
       "  3.1|2.2|1.500000|1.234568e+03|1.23e-04"},
      {Sprintf("%%|100%%"), "%|100%"},
      // Widths and precisions beyond any fixed buffer print every digit.
      {Sprintf("%.90d", 5), std::string(89, '0') + "5"},
      {Sprintf("%.80d", -5), "-" + std::string(79, '0') + "5"},
      {Sprintf("%0100d", -5), "-" + std::string(98, '0') + "5"},
      {Sprintf("%#.80x", 1), "0x" + std::string(79, '0') + "1"},
      {Sprintf("%.70g", 1.0 / 3), "0.333333333333333314829616256247390992939472198486328125"},
      {Sprintf("%.70e", 0.5), "5." + std::string(70, '0') + "e-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FloatDefaultFormIsShortest) {
  struct Case {
    double v;
    const char* want;
  };
  // The expected strings switch to exponent form from 1e6 upward and below 0.0001: 100000 and
  // 0.0001 stay plain, while 1e6 and 0.00001 do not.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.v;
  // A float is printed in its own shortest form, so 0.1f gives 0.1 rather than the digits of its
  // double value.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(Sprintf("%g|%.3g|%.3g|%G", 1e-7, 100.0, 0.5, 1e-7), "1e-07|100|0.5|1E-07");
  // Not-a-number and the infinities are spelled NaN and signed Inf, and width still applies to
  // them.
  EXPECT_EQ(Sprintf("%v|%v|%v|%5.1f", std::nan(""), INFINITY, -INFINITY, INFINITY),
            "NaN|+Inf|-Inf| +Inf");
  EXPECT_EQ(Sprintf("%08.3f|%+.1f", -3.14159, 2.0), "-003.142|+2.0");
}

TEST(Sprintf, QuoteUsesGoEscapes) {
  struct Case {
    std::string in, want;
  };
  // Printable characters pass through, control bytes get short escapes or \x, and invalid UTF-8
  // bytes are escaped one by one.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff byte", "\"bad\\xff byte\""},
      {"中文", "\"中文\""},
      {"\u00a0nbsp", "\"\\u00a0nbsp\""},        // a space but not printable
      {"\u2028", "\"\\u2028\""},                // line separator
      {"\xF0\x9F\x98\x80", "\"😀\""},            // printable outside the BMP
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // tag character, not printable
      {"back\\slash", "\"back\\\\slash\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
  // With + every non-ASCII character is escaped.
  EXPECT_EQ(Sprintf("%+q", "中"), "\"\\u4e2d\"");
  // With #, text that has no backquote is wrapped in backquotes; otherwise the output falls back
  // to double quotes.
  EXPECT_EQ(Sprintf("%#q|%#q", "raw", "a`b"), "`raw`|\"a`b\"");
  EXPECT_EQ(Sprintf("%8q|%-8q|", "ab", "ab"), "    \"ab\"|\"ab\"    |");
}

TEST(Sprintf, DebugAndTypeForms) {
  // %#v quotes strings and prints unsigned integers in hex.
  EXPECT_EQ(Sprintf("%#v %#v %#v %#v", "s\"q", 5, uint32_t(255), true), "\"s\\\"q\" 5 0xff true");
  EXPECT_EQ(Sprintf("frontend=%#v backend=%#v", "1.4.0-1-gabc", ""),
            "frontend=\"1.4.0-1-gabc\" backend=\"\"");
  // Containers get Go slice type names, and byte elements are printed in hex.
  EXPECT_EQ(Sprintf("%#v", std::vector<std::string>{"a", "b"}), "[]string{\"a\", \"b\"}");
  EXPECT_EQ(Sprintf("%#v", std::vector<uint8_t>{1, 171}), "[]byte{0x1, 0xab}");
  WithGo w;
  EXPECT_EQ(Sprintf("%v %#v %T", w, w, w), "n=3 main.WithGo{n:3} main.WithGo");
  EXPECT_EQ(Sprintf("%T %T %T %T %T", 1, "s", 1.5, true, std::vector<int>{}),
            "int string float64 bool []int");
  // A type without kTypeName is named from its C++ namespaces.
  EXPECT_EQ(Sprintf("%T", Named{}), "base.(anonymous namespace).Named");
  // An optional is named as a pointer, and a map by its key and value types.
  EXPECT_EQ(Sprintf("%T %T", std::optional<int>{}, std::map<std::string, int>{}),
            "*int map[string]int");
  EXPECT_EQ(Sprintf("%T", nullptr), "<nil>");
}

TEST(Sprintf, Records) {
  EXPECT_EQ(Sprintf("%v|%s|%q|%8v|", Named{}, Named{}, Named{}, Named{}),
            "named!|named!|\"named!\"|  named!|");
  EXPECT_EQ(Sprintf("%v %d %s", Color::kBlue, Color::kBlue, Color::kRed), "blue 2 red");
  EXPECT_EQ(Sprintf("%v %d", Bare::kA, Bare::kA), "7 7");
  // A type with no String, ToString or other printable form gets the %!v marker with its type name
  // and a question mark.
  EXPECT_EQ(Sprintf("%v", Plain{}), "%!v(base.(anonymous namespace).Plain=?)");
  EXPECT_EQ(Sprintf("%v %v", std::optional<int>{}, std::optional<int>{4}), "<nil> 4");
  EXPECT_EQ(
      Sprintf("%v|%d|%x", std::vector<int>{1, 2, 3}, std::vector<int>{}, std::vector<int>{10, 11}),
      "[1 2 3]|[]|[a b]");
  // Map entries are printed in key order, so "a" comes before "b" whatever the order of insertion.
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  // A byte vector prints as numbers with %v but as text with %s.
  EXPECT_EQ(Sprintf("%v %s", std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{104, 105}),
            "[104 105] hi");
}

TEST(Sprintf, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Durations use hours, minutes and seconds with a fraction of a second, and ms, µs or ns when
  // below one second.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {100ms, "100ms"},
      {3723s + 500ms, "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.d), c.want);
  // %d prints the raw count of nanoseconds, so 2ms gives 2000000.
  EXPECT_EQ(Sprintf("%d", 2ms), "2000000");
}

TEST(Sprintf, MismatchesPrintLikeGo) {
  EXPECT_EQ(Sprintf("%d", "hi"), "%!d(string=hi)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  // A verb without an argument writes MISSING, and arguments left over are listed after EXTRA
  // together with their types.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Sprintf("%d %v", nullptr, nullptr), "%!d(<nil>) <nil>");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("%z", 1.5), "%!z(float64=1.5)");
  // A * takes the width or precision from the next argument: 4 right-aligns 7 in four columns, 3
  // with - left-aligns it in three, and precision 1 turns 2.25 into 2.2.
  EXPECT_EQ(Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 7, 1, 2.25), "   7|7  |2.2");
}

TEST(Errorf, WrapsTheCauseOfPercentW) {
  Error eof = ErrEOF;
  Error e = Errorf("%w (larkmesh stopped running?)", eof);
  EXPECT_EQ(e.Text(), "EOF (larkmesh stopped running?)");
  EXPECT_TRUE(Is(e, ErrEOF));
  // Cause returns the error that was given to %w.
  EXPECT_EQ(e.Cause(), ErrEOF);
  Error outer = Errorf("creating state directory: %w", e);
  EXPECT_TRUE(Is(outer, ErrEOF));
  EXPECT_FALSE(Is(outer, ErrClosed));
  EXPECT_EQ(Sprintf("%v|%s|%q", outer, ErrEOF, ErrEOF), outer.Text() + "|EOF|\"EOF\"");

  // %v only prints the error's text, so nothing is wrapped and Is finds no ErrEOF.
  Error plain = Errorf("no cause: %v", ErrEOF);
  EXPECT_FALSE(Is(plain, ErrEOF));
  // A %w argument that is not an Error prints a mismatch marker, as any other verb would.
  EXPECT_EQ(Errorf("bad %w", 3).Text(), "bad %!w(int=3)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

}  // namespace
}  // namespace lm::base
