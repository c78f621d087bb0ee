/*
 * Tests the writing side of the JSON code: string escaping under JsonOptions, JsonWriter's calls
 * for structure and values, indentation, number formatting, error handling, balance checks and Raw
 * validation, then record encoding from JsonFields descriptions and Base64. JsonWriter keeps only
 * the first error and ignores later writes until Reset. Finish reports structure that is still
 * unbalanced at the end, or a missing value. Expected outputs follow Go's encoding/json.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

namespace lm::base {
namespace {

// The output includes the surrounding quotes.
std::string Str(std::string_view s, JsonOptions opts = {}) {
  std::string out;
  AppendJsonString(out, s, opts);
  return out;
}

TEST(JsonString, EscapingTable) {
  JsonOptions none;
  none.escape_html = false;
  none.escape_line_separators = false;
  none.escape_invalid_utf8 = false;
  JsonOptions only_html = none, only_ls = none, only_utf8 = none;
  only_html.escape_html = true;
  only_ls.escape_line_separators = true;
  only_utf8.escape_invalid_utf8 = true;
  struct Case {
    std::string in;
    JsonOptions opts;
    std::string want;
  };
  const JsonOptions all;
  const Case cases[] = {
      {"plain text / ok", all, R"("plain text / ok")"},
      {"a\"b\\c", none, R"("a\"b\\c")"},
      {"\n\r\t", none, R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), none, R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", none, "\"\x7f\""},
      {"<a href>&amp;", all, R"("\u003ca href\u003e\u0026amp;")"},
      {"<a href>&amp;", only_html, R"("\u003ca href\u003e\u0026amp;")"},
      {"<a href>&amp;", none, R"("<a href>&amp;")"},
      {"x\u2028y\u2029", all, R"("x\u2028y\u2029")"},
      {"x\u2028y\u2029", only_ls, R"("x\u2028y\u2029")"},
      {"x\u2028y\u2029", only_html, "\"x\u2028y\u2029\""},
      {"a\xff"
       "b",
       all, R"("a\ufffdb")"},
      {"a\xff"
       "b",
       only_utf8, R"("a\ufffdb")"},
      {"a\xff"
       "b",
       only_ls,
       "\"a\xff"
       "b\""},
      {"a\xff"
       "b",
       none,
       "\"a\xff"
       "b\""},
      {"\xe2\x80", all, R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xed\xa0\x80", all, R"("\ufffd\ufffd\ufffd")"},  // a surrogate is invalid
      {"é中😀", all, "\"é中😀\""},
      {"", all, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in, c.opts), c.want) << c.want;
}

TEST(JsonString, LongTextsEscapeEachByteAsAlone) {
  // Long texts are scanned several bytes at a time: whatever its position, a
  // byte that needs escaping comes out as it does on its own, and the plain
  // bytes around it unchanged.
  JsonOptions none;
  none.escape_html = false;
  none.escape_line_separators = false;
  none.escape_invalid_utf8 = false;
  const JsonOptions options[] = {JsonOptions{}, none};
  const std::string specials[] = {
      "\"", "\\",   "\n",       std::string(1, '\0'), "\x1f", "<",    ">",
      "&",  "\x7f", "\xc3\xa9", "\xe2\x80\xa8",       "\xff", "\x80", "\xf0\x9f\x98\x80"};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123";
  for (const JsonOptions& opts : options) {
    for (const std::string& special : specials) {
      std::string alone = Str(special, opts);
      // The quotes are stripped so that only the escape of the special bytes remains.
      alone = alone.substr(1, alone.size() - 2);
      for (size_t at = 0; at <= 20; at++) {
        // len is the total length of plain used, so after is empty, one byte, nine bytes or the
        // rest of the 30; for example, at=3 and len=12 give "abc" + special + "defghijkl".
        for (size_t len : {at, at + 1, at + 9, plain.size()}) {
          std::string before = plain.substr(0, at), after = plain.substr(at, len - at);
          EXPECT_EQ(Str(before + special + after, opts), "\"" + before + alone + after + "\"")
              << "byte(s) " << Quote(special) << " at " << at << " of " << len + special.size()
              << (opts.escape_html ? " (all escapes)" : " (no options)");
        }
      }
    }
  }
}

TEST(JsonWriter, CompactStructure) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.String("x");
  w.Bool(false);
  w.Null();
  w.EndArray();
  w.Key("b<");
  w.BeginObject();
  w.EndObject();
  w.PlainKey("c");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  ASSERT_FALSE(w.Finish());
  EXPECT_EQ(w.str(), R"({"a":[1,"x",false,null],"b\u003c":{},"c":[]})");
}

// The Raw value is given with loose spacing; the writer reformats it under its own indentation and
// escapes '<' inside it.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.Key("x");
  w.Uint(2);
  w.EndObject();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.Raw(R"( { "d" : [ null , "<" ] , "e":{ } } )");
  w.EndObject();
}

TEST(JsonWriter, IndentationMatchesGo) {
  JsonOptions tabs;
  tabs.indent = "\t";
  JsonWriter w(tabs);
  WriteSample(w);
  ASSERT_FALSE(w.Finish());
  // As in Go, empty arrays and objects stay "[]" and "{}", a space follows each colon, and the raw
  // object is indented like written ones.
  EXPECT_EQ(w.str(),
            "{\n"
            "\t\"a\": [\n"
            "\t\t1,\n"
            "\t\t[],\n"
            "\t\t{\n"
            "\t\t\t\"x\": 2\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"b\": {},\n"
            "\t\"c\": {\n"
            "\t\t\"d\": [\n"
            "\t\t\tnull,\n"
            "\t\t\t\"\\u003c\"\n"
            "\t\t],\n"
            "\t\t\"e\": {}\n"
            "\t}\n"
            "}");

  JsonOptions prefixed;
  prefixed.prefix = "//";
  prefixed.indent = "  ";
  JsonWriter p(prefixed);
  p.BeginArray();
  p.Int(1);
  p.BeginObject();
  p.Key("k");
  p.String("v");
  p.EndObject();
  p.EndArray();
  // The prefix starts every line after the first one, and the indent follows it once per nesting
  // level.
  EXPECT_EQ(p.str(), "[\n//  1,\n//  {\n//    \"k\": \"v\"\n//  }\n//]");

  // A prefix alone still breaks lines (Go indents whenever either is set).
  JsonOptions only_prefix;
  only_prefix.prefix = ">";
  JsonWriter q(only_prefix);
  q.BeginArray();
  q.Int(1);
  q.Int(2);
  q.EndArray();
  EXPECT_EQ(q.str(), "[\n>1,\n>2\n>]");
}

TEST(JsonWriter, Integers) {
  auto one = [](auto v) { return *Marshal(v); };
  EXPECT_EQ(one(int64_t(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(one(uint64_t(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(one(int8_t(-5)), "-5");
  EXPECT_EQ(one(uint16_t(65535)), "65535");
  // A duration is written as nanoseconds (1500 ms gives 1500000000), and an enum as its underlying
  // integer.
  EXPECT_EQ(one(std::chrono::milliseconds(1500)), "1500000000");
  enum class Mode { kA = 2 };
  EXPECT_EQ(one(Mode::kA), "2");
}

TEST(JsonWriter, FloatsAsGoWritesThem) {
  struct Case {
    double v;
    const char* want;
  };
  // Doubles use the shortest digits that read back to the same value. Plain notation is used from
  // 1e-6 up to below 1e21, exponent notation outside that range, with no padding in the exponent
  // (1e-7, 1e+21).
  const Case doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      // The next double above 1e20: shortest digits, then zeros (not its exact value).
      {std::nextafter(1e20, 1e30), "100000000000000020000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : doubles) EXPECT_EQ(*Marshal(c.v), c.want) << c.want;

  struct FCase {
    float v;
    const char* want;
  };
  // Floats get the shortest digits for float precision, so 3.14f gives "3.14" rather than its
  // longer double value.
  const FCase floats[] = {
      {3.14f, "3.14"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-0.0f, "-0"},
  };
  for (const auto& c : floats) EXPECT_EQ(*Marshal(c.v), c.want) << c.want;
}

TEST(JsonWriter, UnsupportedFloatsFail) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // One NaN inside a vector makes the whole Marshal fail instead of producing partial output.
    auto r = Marshal(std::vector<double>{1, c.v, 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto f = Marshal(std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWriter, FirstErrorSticks) {
  JsonWriter w;
  w.BeginArray();
  // This NaN sets the error; the later Fail does not replace it, and the Int and EndArray calls
  // write nothing.
  w.Double(std::nan(""));
  w.Fail(Error("later"));
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(w.str(), "[") << "writes after the failure are ignored";
  // Reset clears both the error and the output; Take then returns the text.
  w.Reset();
  EXPECT_FALSE(w.error());
  w.Int(7);
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(w.Take(), "7");
}

TEST(JsonWriter, UnbalancedStructures) {
  struct Case {
    const char* name;
    void (*write)(JsonWriter&);
    const char* want;
  };
  // Each case leaves the writer misused in one way, and Finish returns the matching error whether
  // it was recorded during the writes or found at the end.
  const Case cases[] = {
      {"close nothing", [](JsonWriter& w) { w.EndObject(); },
       "json: unbalanced structure: '}' closes nothing"},
      {"close the wrong kind",
       [](JsonWriter& w) {
         w.BeginArray();
         w.EndObject();
       },
       "json: unbalanced structure: '}' closes an array"},
      {"array closed as object... reversed",
       [](JsonWriter& w) {
         w.BeginObject();
         w.EndArray();
       },
       "json: unbalanced structure: ']' closes an object"},
      {"value without key",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Int(1);
       },
       "json: unbalanced structure: object member without a key"},
      {"key in an array",
       [](JsonWriter& w) {
         w.BeginArray();
         w.Key("k");
       },
       "json: unbalanced structure: key outside an object"},
      {"key without value",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Key("k");
         w.EndObject();
       },
       "json: unbalanced structure: key without a value"},
      {"two keys",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Key("k");
         w.Key("l");
       },
       "json: unbalanced structure: key without a value"},
      {"left open",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Key("k");
         w.BeginArray();
       },
       "json: unbalanced structure: 2 unclosed array(s)"},
      {"two values",
       [](JsonWriter& w) {
         w.Int(1);
         w.Int(2);
       },
       "json: unbalanced structure: a second top-level value"},
      {"nothing", [](JsonWriter&) {}, "json: no value written"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    Error e = w.Finish();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Text(), c.want) << c.name;
  }
}

TEST(JsonWriter, RawValues) {
  struct Case {
    std::string raw;
    JsonOptions opts;
    std::string want;
  };
  JsonOptions plain;
  plain.escape_html = false;
  plain.escape_line_separators = false;
  const Case cases[] = {
      {" {\"a\" : [ 1 , -2.5e+3 , true , false , null ] ,\n \"b\" : {} } ",
       {},
       R"({"a":[1,-2.5e+3,true,false,null],"b":{}})"},
      {R"("\u0041\n\/<&>")", {}, R"("\u0041\n\/\u003c\u0026\u003e")"},
      {R"("<&>")", plain, R"("<&>")"},
      {"\"\u2028\"", {}, R"("\u2028")"},
      {"\"\u2029\"", plain, "\"\u2029\""},
      {"\"bad \xff kept\"", {}, "\"bad \xff kept\""},
      {"  0  ", {}, "0"},
      {"[[],[{}]]", {}, "[[],[{}]]"},
  };
  for (const auto& c : cases) {
    JsonWriter w(c.opts);
    w.Raw(c.raw);
    ASSERT_FALSE(w.Finish()) << c.raw << ": " << w.error().Text();
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriter, InvalidRawValuesFail) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"open", "unexpected end of JSON input"},
      {"'single'", "invalid character '\\'' looking for beginning of value"},
  };
  // Raw is wrapped in an array to show that errors are caught inside nesting as well; the text has
  // the prefix and no byte position.
  for (const auto& c : cases) {
    JsonWriter w;
    w.BeginArray();
    w.Raw(c.raw);
    w.EndArray();
    ASSERT_TRUE(w.error()) << c.raw;
    EXPECT_EQ(w.error().Text(), std::string("json: invalid raw value: ") + c.want) << c.raw;
  }
}

TEST(JsonWriter, RawNeedsItsPlace) {
  JsonWriter w;
  w.BeginObject();
  // Raw takes a value's place, so inside an object it needs a key like any other value.
  w.Raw("1");  // no key written
  EXPECT_EQ(w.error().Text(), "json: unbalanced structure: object member without a key");
}

struct Inner {
  int64_t N = 0;
  std::string S;
  static constexpr auto JsonFields() {
    // kOmitEmpty drops S when it is an empty string, while N is always written.
    return std::tuple{JsonMember("N", &Inner::N), JsonMember("S", &Inner::S, kOmitEmpty)};
  }
};

struct Outer {
  Inner In;
  bool Flag = false;
  std::optional<Inner> Ptr;
  List<std::string> Tags;
  List<uint8_t> Bytes;
  Map<int64_t, std::string> ByID;
  std::vector<int> Plain;
  std::string Omitted;
  static constexpr auto JsonFields() {
    return std::tuple{JsonEmbed(&Outer::In),
                      JsonMember("Flag", &Outer::Flag),
                      JsonMember("Ptr", &Outer::Ptr),
                      JsonMember("Tags", &Outer::Tags),
                      JsonMember("Bytes", &Outer::Bytes),
                      JsonMember("ByID", &Outer::ByID),
                      JsonMember("Plain", &Outer::Plain),
                      JsonMember("Omitted", &Outer::Omitted, kOmitEmpty)};
  }
};

// With nothing set, the nil List and Map and the empty optional give null, an empty std::vector
// gives [], and the empty S and Omitted are left out.
TEST(JsonRecord, DescriptionsDriveEncoding) {
  Outer o;
  o.In.N = 3;
  EXPECT_EQ(*Marshal(o),
            R"({"N":3,"Flag":false,"Ptr":null,"Tags":null,"Bytes":null,"ByID":null,"Plain":[]})");
  o.In.S = "s";
  o.Ptr = Inner{};
  // Empty() gives a List that is empty but not nil, so it is written as [].
  o.Tags = List<std::string>::Empty();
  // Byte lists use the standard base64 alphabet with '=' padding, so 0xfb 0xff gives "+/8=".
  o.Bytes = List<uint8_t>{0xfb, 0xff};
  o.ByID = Map<int64_t, std::string>{{10, "ten"}, {9, "nine"}, {-1, "minus"}};
  o.Plain = {1};
  o.Omitted = "x";
  // Integer keys are sorted as texts, as Go sorts them.
  EXPECT_EQ(*Marshal(o),
            R"({"N":3,"S":"s","Flag":false,"Ptr":{"N":0},"Tags":[],"Bytes":"+/8=",)"
            R"("ByID":{"-1":"minus","10":"ten","9":"nine"},"Plain":[1],"Omitted":"x"})");
}

TEST(Base64, RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  // Lengths 0 to 7 cover every remainder mod 3, so each padding form gets a round trip.
  for (size_t n = 0; n <= 7; n++) {
    std::string s = all.substr(250 - n * 10, n);
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  // Line breaks are skipped wherever they appear, even between the two '=' of the padding.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(*Base64Decode("Zg=\n="), "f");
}

TEST(Base64, BadInput) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The reported offset points at the first byte the decoder rejects: '!' at 4, the URL-safe '-'
  // at 4, and text after complete padding at 4.
  const Case cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zg==x", "illegal base64 data at input byte 4"},
      {"Zm9v-_", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lm::base
