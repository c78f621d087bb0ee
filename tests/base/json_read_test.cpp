/*
 * Tests decoding JSON into C++ records with Unmarshal, along with Marshal for round trips. Records
 * describe their members through JsonFields: a JsonMember per member, optionally with kOmitEmpty,
 * or a JsonEmbed that inlines another record's members. The decoder walks those descriptions. The
 * tests cover null versus empty, key matching, wrong types that are reported while decoding goes
 * on, malformed input that stops decoding with a byte position, Map and FlatMap, parser reuse and
 * raw values. Error texts follow the wording of Go's encoding/json, hence "Go struct field".
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::base {
namespace {

// A text type: written and read as "t:<text>".
struct Tagged {
  std::string v;
  std::string MarshalText() const { return "t:" + v; }
  // Rejects text without the "t:" prefix and quotes the input, so "nope" gives bad tag "nope"; on
  // success only the part after the prefix is kept.
  Error UnmarshalText(std::string_view s) {
    if (s.substr(0, 2) != "t:") return Errorf("bad tag %q", s);
    v = std::string(s.substr(2));
    return Error();
  }
  bool operator==(const Tagged&) const = default;
};

struct Leaf {
  int32_t N = 0;
  uint8_t Small = 0;
  double F = 0;
  float F32 = 0;
  bool B = false;
  std::string S;
  Tagged T;
  // The tuple order is also the order Marshal writes members in, as the Flat output in
  // EmbeddedMembersAreInline shows.
  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("N", &Leaf::N),
                      JsonMember("Small", &Leaf::Small),
                      JsonMember("F", &Leaf::F),
                      JsonMember("F32", &Leaf::F32),
                      JsonMember("B", &Leaf::B),
                      JsonMember("S", &Leaf::S),
                      JsonMember("T", &Leaf::T, kOmitEmpty)};
  }
  bool operator==(const Leaf&) const = default;
};

struct Tree {
  Leaf L;
  // An empty optional is written as null, and null on input resets it.
  std::optional<Leaf> P;
  // List tells a nil list (null) from an empty one ([]), which the round trip checks.
  List<Leaf> Kids;
  Map<std::string, List<int64_t>> Named;
  Map<int32_t, std::string> ByID;
  // A byte list is written as a base64 string rather than an array; "AAEC" decodes to 0, 1, 2.
  List<uint8_t> Bytes;
  // Durations go through JSON as a nanosecond count, so 1500000000 reads back as 1500 ms.
  std::chrono::nanoseconds D{0};
  static constexpr auto JsonFields() {
    return std::tuple{JsonMember("L", &Tree::L),
                      JsonMember("P", &Tree::P),
                      JsonMember("Kids", &Tree::Kids),
                      JsonMember("Named", &Tree::Named),
                      JsonMember("ByID", &Tree::ByID),
                      JsonMember("Bytes", &Tree::Bytes),
                      JsonMember("D", &Tree::D, kOmitEmpty)};
  }
  bool operator==(const Tree&) const = default;
};

struct Flat {
  Leaf Base;
  bool Extra = false;
  static constexpr auto JsonFields() {
    // JsonEmbed places Base's members at the same level as Extra instead of under a key.
    return std::tuple{JsonEmbed(&Flat::Base), JsonMember("Extra", &Flat::Extra, kOmitEmpty)};
  }
};

TEST(JsonRead, RoundTripKeepsNullVersusEmpty) {
  const std::string json =
      R"({"L":{"N":-5,"Small":255,"F":0.5,"F32":1.25,"B":true,"S":"a\"\u00e9<","T":"t:x"},)"
      R"("P":null,"Kids":[],"Named":{"a":null,"b":[],"c":[1,2]},"ByID":{"10":"x","9":"y"},)"
      R"("Bytes":"AAEC","D":1500000000})";
  Tree t;
  // Unmarshal returns an Error that tests false on success.
  ASSERT_FALSE(Unmarshal(json, t));
  EXPECT_EQ(t.L.S, "a\"é<");
  EXPECT_EQ(t.L.T.v, "x");
  EXPECT_FALSE(t.P.has_value());
  EXPECT_TRUE(t.Kids.empty());
  EXPECT_FALSE(t.Kids.IsNil());
  EXPECT_TRUE(t.Named["a"].IsNil());
  EXPECT_FALSE(t.Named["b"].IsNil());
  // Map keys arrive as decimal texts and are converted to the int32 key type.
  EXPECT_EQ(t.ByID.at(9), "y");
  EXPECT_EQ(t.Bytes, (List<uint8_t>{0, 1, 2}));
  EXPECT_EQ(t.D, std::chrono::milliseconds(1500));
  std::string canonical = json;
  canonical.replace(canonical.find("\\u00e9<"), 7, "é\\u003c");
  EXPECT_EQ(*Marshal(t), canonical);
  // Encode then decode gives an equal record.
  Tree back;
  ASSERT_FALSE(Unmarshal(*Marshal(t), back));
  // Equality uses the defaulted operator==, which compares every member, so nil versus empty lists
  // must survive too.
  EXPECT_EQ(back, t);
}

TEST(JsonRead, AbsentUnknownAndNullMembers) {
  Leaf l;
  l.N = 7;
  l.S = "keep";
  // The unknown member is skipped together with its nested content; a null for a number or a text
  // keeps the earlier value, while B is still set.
  ASSERT_FALSE(Unmarshal(R"({"unknown":{"deep":[1,{"x":null}]},"B":true,"S":null,"N":null})", l));
  EXPECT_EQ(l.N, 7) << "null leaves a number unchanged";
  EXPECT_EQ(l.S, "keep") << "null leaves a text unchanged";
  EXPECT_TRUE(l.B);

  Tree t;
  t.P = Leaf{};
  t.Kids = List<Leaf>{Leaf{}};
  // Here null does clear: it resets an optional and makes a List nil, not merely empty.
  ASSERT_FALSE(Unmarshal(R"({"P":null,"Kids":null})", t));
  EXPECT_FALSE(t.P.has_value());
  EXPECT_TRUE(t.Kids.IsNil());

  // Null at the top leaves the record as it was.
  Leaf top;
  top.N = 3;
  ASSERT_FALSE(Unmarshal("null", top));
  EXPECT_EQ(top.N, 3);
}

TEST(JsonRead, KeysMatchExactlyFirstThenIgnoringCase) {
  Leaf l;
  // "n" and "s" have no exact match, so they fall back to a match that ignores case and land in N
  // and S.
  ASSERT_FALSE(Unmarshal(R"({"n":1,"s":"lower","\u0053mall":9})", l));
  EXPECT_EQ(l.N, 1);
  EXPECT_EQ(l.S, "lower");
  EXPECT_EQ(l.Small, 9) << "escaped keys are unescaped before matching";
}

TEST(JsonRead, EmbeddedMembersAreInline) {
  Flat f;
  // Members of the embedded Base and the outer Extra may come in any order.
  ASSERT_FALSE(Unmarshal(R"({"N":4,"Extra":true,"S":"x"})", f));
  EXPECT_EQ(f.Base.N, 4);
  EXPECT_EQ(f.Base.S, "x");
  EXPECT_TRUE(f.Extra);
  // Records are never "empty": T is written although it holds nothing.
  EXPECT_EQ(*Marshal(f),
            R"({"N":4,"Small":0,"F":0,"F32":0,"B":false,"S":"x","T":"t:","Extra":true})");
}

TEST(JsonRead, WrongTypesAreErrorsAndDecodingGoesOn) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Messages name the record type holding the member, then the dotted path from the top, with list
  // positions left out (Leaf.Kids.S). Numbers are checked against the target type: 1.5 and 1e3 are
  // not integers, and 300, -1 and 1e300 are out of range. A key that is not an integer is reported
  // as "number x". Base64 and UnmarshalText errors are passed on as they are.
  const Case cases[] = {
      {R"({"L":{"N":"1"}})",
       "json: cannot unmarshal string into Go struct field Leaf.L.N of type int"},
      {R"({"L":{"Small":300}})",
       "json: cannot unmarshal number 300 into Go struct field Leaf.L.Small of type uint8"},
      {R"({"L":{"Small":-1}})",
       "json: cannot unmarshal number -1 into Go struct field Leaf.L.Small of type uint8"},
      {R"({"L":{"N":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Leaf.L.N of type int"},
      {R"({"L":{"N":1e3}})",
       "json: cannot unmarshal number 1000 into Go struct field Leaf.L.N of type int"},
      {R"({"L":{"F32":1e300}})",
       "json: cannot unmarshal number 1e+300 into Go struct field Leaf.L.F32 of type float32"},
      {R"({"L":{"B":1}})",
       "json: cannot unmarshal number into Go struct field Leaf.L.B of type bool"},
      {R"({"L":[]})", "json: cannot unmarshal array into Go struct field Tree.L of type Leaf"},
      {R"({"Kids":{}})",
       "json: cannot unmarshal object into Go struct field Tree.Kids of type []Leaf"},
      {R"({"Kids":[{"S":false}]})",
       "json: cannot unmarshal bool into Go struct field Leaf.Kids.S of type string"},
      {R"({"ByID":{"x":"1"}})",
       "json: cannot unmarshal number x into Go struct field Tree.ByID of type int"},
      {R"({"Bytes":"!!"})", "illegal base64 data at input byte 0"},
      {R"({"L":{"T":"nope"}})", R"(bad tag "nope")"},
      {R"({"L":{"T":5}})",
       "json: cannot unmarshal number into Go struct field Leaf.L.T of type Tagged"},
  };
  for (const auto& c : cases) {
    Tree t;
    Error e = Unmarshal(c.json, t);
    ASSERT_TRUE(e) << c.json;
    // The type name of the local test records carries their scope; compare the rest.
    std::string text = e.Text();
    // The two spellings different compilers give the anonymous namespace are both removed.
    for (std::string scope : {"base.(anonymous namespace).", "base.{anonymous}."}) {
      // Every occurrence is erased, since a message may name the type more than once.
      for (size_t at; (at = text.find(scope)) != std::string::npos;) text.erase(at, scope.size());
    }
    EXPECT_EQ(text, c.want) << c.json;
  }
  // Members after a wrong one are still read, and the first error is kept.
  Leaf l;
  // N and Small are both wrong, yet only N's error is reported, and S after them is still stored.
  Error e = Unmarshal(R"({"N":"x","Small":"y","S":"after"})", l);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("Leaf.N"), std::string::npos) << e.Text();
  EXPECT_EQ(l.S, "after");
  // At the top there is no member to name.
  int64_t n = 0;
  // With a scalar at the top there is no enclosing member, so the text says "Go value".
  EXPECT_EQ(Unmarshal(R"("x")", n).Text(),
            "json: cannot unmarshal string into Go value of type int64");
}

TEST(JsonRead, MalformedInputStopsWithGoMessages) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The byte position is the offset of the offending character, or the input length at an early
  // end: "   " ends at 3, and in {"N":1,} the '}' sits at 7. A leading zero ends the number, so in
  // {"N":01} the '1' comes right after a complete pair. Invalid UTF-8 carries no position.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input (at byte 0)"},
      {"   ", "json: unexpected end of JSON input (at byte 3)"},
      {R"({"N":1)", "json: unexpected end of JSON input (at byte 6)"},
      {R"({"N":1,})",
       "json: invalid character '}' looking for beginning of object key string (at byte 7)"},
      {R"({"N":01})", "json: invalid character '1' after object key:value pair (at byte 6)"},
      {R"({"N" 1})", "json: invalid character '1' after object key (at byte 5)"},
      {R"({"S":"\q"})", "json: invalid character 'q' in string escape code (at byte 7)"},
      {"{\"S\":\"a\nb\"}", "json: invalid character '\\n' in string literal (at byte 7)"},
      {"{\"S\":\"a\xff\"}", "json: invalid UTF-8"},
      {R"({"N":1} {"N":2})", "json: invalid character '{' after top-level value (at byte 8)"},
      {R"({"N":1} x)", "json: invalid character 'x' after top-level value (at byte 8)"},
      {"[{}] 2", "json: invalid character '2' after top-level value (at byte 5)"},
      {"[", "json: unexpected end of JSON input (at byte 1)"},
      {"x", "json: invalid character 'x' looking for beginning of value (at byte 0)"},
      {"5 5", "json: invalid character '5' after top-level value (at byte 2)"},
  };
  for (const auto& c : cases) {
    Leaf l;
    std::vector<Leaf> list;
    int n = 0;
    // The target type follows the input (a list for arrays, an int for "5", a Leaf otherwise), so
    // only syntax errors can arise.
    Error e = c.json.starts_with("[")   ? Unmarshal(c.json, list)
              : c.json.starts_with("5") ? Unmarshal(c.json, n)
                                        : Unmarshal(c.json, l);
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e.Text(), c.want) << c.json;
  }
  // Malformed input outranks a wrong type met before it.
  Leaf l;
  // The wrong type at N is met first, but the trailing 1 at byte 10 is what gets reported: a
  // syntax error takes precedence.
  EXPECT_EQ(Unmarshal(R"({"N":"x"} 1)", l).Text(),
            "json: invalid character '1' after top-level value (at byte 10)");
}

TEST(JsonRead, ScalarsAtTheTop) {
  std::string s;
  ASSERT_FALSE(Unmarshal(R"( "hi\u0021" )", s));
  EXPECT_EQ(s, "hi!");
  Tagged t;
  // A text type also decodes at the top level through its UnmarshalText.
  ASSERT_FALSE(Unmarshal(R"("t:v")", t));
  EXPECT_EQ(t.v, "v");
  double d = 0;
  ASSERT_FALSE(Unmarshal("-2.5e-3", d));
  EXPECT_EQ(d, -2.5e-3);
  bool b = false;
  ASSERT_FALSE(Unmarshal("true", b));
  EXPECT_TRUE(b);
}

template <class M>
class JsonReadMap : public ::testing::Test {};
using MapTypes = ::testing::Types<Map<std::string, int64_t>, FlatMap<std::string, int64_t>>;
// Each typed test runs once for Map and once for FlatMap, with the same expectations.
TYPED_TEST_SUITE(JsonReadMap, MapTypes);

TYPED_TEST(JsonReadMap, MembersInAnyOrderLastOneWins) {
  // Keys usually come sorted; out of order or repeated ones land as well, a
  // repeated key taking its last value, and entries already there stay.
  TypeParam m;
  // Duplicate keys take their last value: d becomes 4 rather than 2, and b becomes 6 rather than
  // 1.
  ASSERT_FALSE(Unmarshal(R"({"b":1,"d":2,"c":3,"d":4,"a":5,"b":6})", m));
  EXPECT_EQ(m, (TypeParam{{"a", 5}, {"b", 6}, {"c", 3}, {"d", 4}}));
  TypeParam kept{{"z", 9}, {"b", 7}};
  // Decoding into a map that already has entries merges into it: z stays and b goes from 7 to 2.
  ASSERT_FALSE(Unmarshal(R"({"a":1,"b":2,"c":3})", kept));
  EXPECT_EQ(kept, (TypeParam{{"a", 1}, {"b", 2}, {"c", 3}, {"z", 9}}));
  // Both encoders list keys in sorted order, and %v prints in the Go-style map[k:v ...] form.
  EXPECT_EQ(*Marshal(kept), R"({"a":1,"b":2,"c":3,"z":9})");
  EXPECT_EQ(Sprintf("%v", kept), "map[a:1 b:2 c:3 z:9]");
}

TYPED_TEST(JsonReadMap, NullAndEmptyStayApart) {
  TypeParam m{{"a", 1}};
  // null makes the map nil, and Marshal then writes null; {} gives an empty map that is not nil
  // and is written as {}.
  ASSERT_FALSE(Unmarshal("null", m));
  EXPECT_TRUE(m.IsNil());
  EXPECT_EQ(*Marshal(m), "null");
  ASSERT_FALSE(Unmarshal("{}", m));
  EXPECT_FALSE(m.IsNil());
  EXPECT_EQ(*Marshal(m), "{}");
}

TEST(FlatMap, LooksUpInsertsAndErasesInOrder) {
  FlatMap<std::string, double> m;
  m["9-v4"] = 3;
  m["1-v4"] = 1;
  m.insert_or_assign(std::string("2-v4"), 2.0);
  m.insert_or_assign(std::string("1-v4"), 1.5);  // replaces
  EXPECT_EQ(m.size(), 3u);
  // Entries are kept sorted by key: "1-v4" comes first although "9-v4" was inserted before it.
  EXPECT_EQ(m.begin()->first, "1-v4");
  // Lookups accept a string_view without building a std::string key.
  EXPECT_EQ(m.at(std::string_view("1-v4")), 1.5);
  EXPECT_TRUE(m.contains(std::string_view("9-v4")));
  EXPECT_EQ(m.find(std::string_view("5-v4")), m.end());
  // at on a missing key throws std::out_of_range, like the std::map member of the same name.
  EXPECT_THROW(m.at(std::string_view("5-v4")), std::out_of_range);
  EXPECT_EQ(m.erase(std::string_view("2-v4")), 1u);
  // erase returns the number of entries removed, so a second erase of the same key gives 0.
  EXPECT_EQ(m.erase(std::string_view("2-v4")), 0u);
  EXPECT_EQ(m, (FlatMap<std::string, double>{{"9-v4", 3}, {"1-v4", 1.5}, {"9-v4", 4}}));
  FlatMap<int64_t, std::string> ids{{10, "ten"}, {9, "nine"}, {-1, "minus"}};
  // Integer keys are written as texts and sorted as texts: "-1" < "10" < "9".
  EXPECT_EQ(*Marshal(ids), R"({"-1":"minus","10":"ten","9":"nine"})");  // sorted as texts
  FlatMap<int64_t, std::string> back;
  ASSERT_FALSE(Unmarshal(R"({"10":"ten","-1":"minus","9":"nine"})", back));
  EXPECT_EQ(back, ids);
}

TEST(JsonRead, ParserIsReusable) {
  // One JsonParser passed as the third argument is reused across documents.
  JsonParser p;
  for (int i = 0; i < 3; i++) {
    Leaf l;
    // S shrinks from 300 to 200 to 100 characters, so any leftovers from a longer earlier document
    // would show in a shorter later one.
    std::string json = Sprintf(R"({"N":%d,"S":"%s"})", i, std::string(100 * (3 - i), 'x'));
    ASSERT_FALSE(Unmarshal(json, l, &p));
    EXPECT_EQ(l.N, i);
    EXPECT_EQ(l.S.size(), 100u * (3 - i));
  }
  Leaf l;
  // A truncated document returns an error; the parser must still decode the next document
  // correctly.
  EXPECT_TRUE(Unmarshal("{", l, &p));
  ASSERT_FALSE(Unmarshal(R"({"N":9})", l, &p)) << "a failed document does not spoil the parser";
  EXPECT_EQ(l.N, 9);
}

TEST(JsonRead, RawValuesWrittenBack) {
  struct Holder {
    std::string raw;
    // A type with ReadJSON(JsonDecoder&, JsonValue) takes over its own decoding; GetRaw gives the
    // value back in compact form.
    void ReadJSON(JsonDecoder& d, JsonValue v) { raw = d.GetRaw(v); }
  };
  struct Rec {
    Holder A, B, C, D;
    static constexpr auto JsonFields() {
      return std::tuple{JsonMember("A", &Rec::A), JsonMember("B", &Rec::B),
                        JsonMember("C", &Rec::C), JsonMember("D", &Rec::D)};
    }
  };
  Rec r;
  ASSERT_FALSE(Unmarshal(
      R"({"A": {"x": [1, 2.50, null]} , "B":"s\"<" ,"C" : -1.5e3, "D": 18446744073709551615 })",
      r));
  // Whitespace is dropped and 2.50 becomes 2.5; in the checks below, '<' is escaped, -1.5e3
  // becomes -1500, and the maximum uint64 stays exact.
  EXPECT_EQ(r.A.raw, R"({"x":[1,2.5,null]})");
  EXPECT_EQ(r.B.raw, R"("s\"\u003c")");
  EXPECT_EQ(r.C.raw, "-1500");
  EXPECT_EQ(r.D.raw, "18446744073709551615");
}

TEST(JsonRead, SkippedMembersAreCheckedToo) {
  // As with Go, the whole input must be well-formed, read or not.
  Leaf l;
  // The skipped member's bad literal is found at byte 15, the comma after "tru".
  EXPECT_EQ(Unmarshal(R"({"Unknown": tru, "N": 1})", l).Text(),
            "json: invalid character ',' in literal true (expecting 'e') (at byte 15)");
  // Here, unlike a wrong type, a syntax error anywhere keeps even the later "N":1 from being
  // stored.
  EXPECT_EQ(l.N, 0) << "nothing is decoded from malformed input";
}

}  // namespace
}  // namespace lm::base
