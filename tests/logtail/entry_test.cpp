// Log IDs, level markers, the stored entries byte for byte, the in-memory
// buffer and the back-off.
#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "logtail/logtail.h"

namespace lm::logtail {
namespace {

using namespace std::string_literals;

// Twenty fresh IDs are checked: each must have the low three bits of its first byte clear, the top
// two bits of its last byte equal to 01 (mask 0xC0 gives 0x40), and must not be zero.
TEST(IDs, NewPrivateIDIsClampedAndPublicIsItsSHA256) {
  for (int i = 0; i < 20; i++) {
    base::Result<PrivateID> id = NewPrivateID();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->bytes[0] & 0x07, 0);
    EXPECT_EQ(id->bytes[31] & 0xC0, 0x40);
    EXPECT_FALSE(id->IsZero());
  }
  // A default PrivateID is all zero, and its text form is 64 '0' characters, two hex digits for
  // each of its 32 bytes.
  PrivateID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.MarshalText(), std::string(64, '0'));
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(zero.Public().String(),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

// UnmarshalText returns an empty error on success, so ASSERT_FALSE here means the parse was
// accepted.
TEST(IDs, TextFormsRoundTripInEitherCase) {
  base::Result<PrivateID> id = NewPrivateID();
  ASSERT_TRUE(id.ok());
  std::string text = id->MarshalText();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The uppercased text checks that parsing ignores case; MarshalText itself only emits lowercase
  // digits.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  PrivateID back;
  ASSERT_FALSE(back.UnmarshalText(upper));
  EXPECT_EQ(back, *id);
  PublicID pub;
  ASSERT_FALSE(pub.UnmarshalText(id->Public().MarshalText()));
  EXPECT_EQ(pub, id->Public());
  // The same 64 digits also parse as a PublicID, and marshalling it again gives the lowercase text
  // back.
  ASSERT_FALSE(pub.UnmarshalText(upper));
  EXPECT_EQ(pub.MarshalText(), text);
}

// PublicID errors give the length in hex characters (3, 66, 0) and report a bad character without
// a prefix, while PrivateID errors give the decoded length in bytes ("abcd" gives 2, 66 characters
// give 33) and report odd lengths and bad bytes through the hex decoder's message.
TEST(IDs, ParseErrors) {
  const std::string good(64, 'a');
  struct Case {
    bool priv;
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {false, "abc", "logtail.PublicID.UnmarshalText: invalid hex length: 3"},
      {false, good + "00", "logtail.PublicID.UnmarshalText: invalid hex length: 66"},
      {false, "", "logtail.PublicID.UnmarshalText: invalid hex length: 0"},
      {false, std::string(63, 'a') + "g", "invalid hex character"},
      {false, "0x" + std::string(62, 'a'), "invalid hex character"},
      {true, "zz" + std::string(62, 'a'), "logtail.PrivateID.UnmarshalText: encoding/hex: invalid byte"},
      {true, "abc", "logtail.PrivateID.UnmarshalText: encoding/hex: odd length hex string"},
      {true, "abcd", "logtail.PrivateID.UnmarshalText: invalid hex length: 2"},
      {true, good + "00", "logtail.PrivateID.UnmarshalText: invalid hex length: 33"},
      {true, "", "logtail.PrivateID.UnmarshalText: invalid hex length: 0"},
  };
  for (const Case& c : cases) {
    base::Error err;
    if (c.priv) {
      PrivateID id;
      err = id.UnmarshalText(c.in);
      EXPECT_TRUE(id.IsZero()) << c.in;  // a failed parse changes nothing
    } else {
      PublicID id;
      err = id.UnmarshalText(c.in);
    }
    // Every case must fail; an empty error here would mean the input was accepted.
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
  }
}

// "[v1] " and "[v2] " set the level and are cut out together with their space; a line led by [v1]
// keeps a later [v2] as text, and a JSON object line keeps its "[v1] y" at level 0. The NUL marker
// drops everything before it and takes the one digit after it as the level, but only when at least
// one byte follows that digit.
TEST(LevelMarkers, Table) {
  // The s suffix keeps the embedded NUL; a plain literal would end the string at it.
  const std::string json = "[v\0JSON]"s;
  struct Case {
    std::string in;
    int level;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"{\"x\":\"[v1] y\"}", 0, "{\"x\":\"[v1] y\"}"},
      {"hello\n", 0, "hello\n"},
      {"[v1] connected", 1, "connected"},
      {"a [v1] b [v1] c\n", 1, "a b c\n"},
      {"[v2] quiet\n", 2, "quiet\n"},
      {"[v1] a [v2] b", 1, "a [v2] b"},
      {"[v1]no space", 0, "[v1]no space"},
      {"[v3] not a marker", 0, "[v3] not a marker"},
      {"ignored " + json + "3{\"rec\":1}", 3, "{\"rec\":1}"},
      {json + "0{}", 0, "{}"},
      {json + "3", 0, json + "3"},          // one byte after the marker only
      {json + "x{}", 0, json + "x{}"},      // no digit
      {"[vJSON]3{}", 0, "[vJSON]3{}"},      // no NUL: not the marker
  };
  for (const Case& c : cases) {
    // Each case gets its own scratch string, which the call may use as storage for the rewritten
    // line.
    std::string scratch;
    auto [level, out] = ParseAndRemoveLogLevel(c.in, scratch);
    EXPECT_EQ(level, c.level) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The time carries half a second of fraction and an offset of 7200 seconds, which kTS prints as
// ".5" and "+02:00".
const base::Time kT = base::Time::Date(2024, 5, 1, 10, 20, 30, 500000000, 7200);
const std::string kTS = "2024-05-01T10:20:30.5+02:00";

// When clientTime is false, or procID or seq is zero, that field is left out of the logtail
// object, as the cases below show.
EntryOptions Opts(bool clientTime, uint32_t procID, uint64_t seq, int level = 0) {
  EntryOptions o;
  o.clientTime = clientTime;
  o.now = kT;
  o.procID = procID;
  o.procSequence = seq;
  o.level = level;
  return o;
}

TEST(Entries, TextFormByteForByte) {
  struct Case {
    std::string name;
    std::string line;
    EntryOptions o;
    std::string want;
  };
  EntryOptions metrics = Opts(true, 0, 0);
  metrics.metrics = "m=1";
  EntryOptions lowMem = Opts(false, 0, 0);
  lowMem.lowMemory = true;
  // The logtail object holds only the fields that are set and is omitted when none is; "v" appears
  // for a nonzero level. Lines over 16384 bytes are cut before escaping and end with the ellipsis
  // and the dropped count: 20000 - 16384 gives +3616, and 16383 c's plus two quotes keep one
  // escaped quote and give +1. In low memory the limit is 255: 300 - 255 gives +45.
  const std::vector<Case> cases = {
      {"the example", "hello\n", Opts(true, 5, 1),
       "{\"logtail\": {\"client_time\": \"" + kTS +
           "\",\"proc_id\": 5,\"proc_seq\": 1}, \"text\": \"hello\\n\"}\n"},
      {"nothing but text", "hello\n", Opts(false, 0, 0), "{\"text\": \"hello\\n\"}\n"},
      {"time only", "x", Opts(true, 0, 0),
       "{\"logtail\": {\"client_time\": \"" + kTS + "\"}, \"text\": \"x\"}\n"},
      {"sequence only", "x", Opts(false, 0, 9), "{\"logtail\": {\"proc_seq\": 9}, \"text\": \"x\"}\n"},
      {"id only, largest", "x", Opts(false, 4294967295u, 0),
       "{\"logtail\": {\"proc_id\": 4294967295}, \"text\": \"x\"}\n"},
      {"level", "connected", Opts(false, 0, 0, 1), "{\"v\":1,\"text\": \"connected\"}\n"},
      {"level 9 with all", "x", Opts(true, 1, 2, 9),
       "{\"logtail\": {\"client_time\": \"" + kTS +
           "\",\"proc_id\": 1,\"proc_seq\": 2}, \"v\":9,\"text\": \"x\"}\n"},
      {"metrics, not escaped", "x", metrics,
       "{\"logtail\": {\"client_time\": \"" + kTS + "\"}, \"metrics\": \"m=1\",\"text\": \"x\"}\n"},
      {"the seven escapes", "\b\t\n\f\r\"\\", Opts(false, 0, 0),
       "{\"text\": \"\\b\\t\\n\\f\\r\\\"\\\\\"}\n"},
      {"other control bytes", "a\x01"s + "\x1b[0m\0z"s, Opts(false, 0, 0),
       "{\"text\": \"a\\u0001\\u001b[0m\\u0000z\"}\n"},
      {"non-ASCII copied", "caf\xC3\xA9 <&> \x7f \xff", Opts(false, 0, 0),
       "{\"text\": \"caf\xC3\xA9 <&> \x7f \xff\"}\n"},
      {"20,000 bytes", std::string(20000, 'a'), Opts(false, 0, 0),
       "{\"text\": \"" + std::string(16384, 'a') + "\xE2\x80\xA6+3616\"}\n"},
      {"exactly the limit", std::string(16384, 'b'), Opts(false, 0, 0),
       "{\"text\": \"" + std::string(16384, 'b') + "\"}\n"},
      {"cut before escaping", std::string(16383, 'c') + "\"\"", Opts(false, 0, 0),
       "{\"text\": \"" + std::string(16383, 'c') + "\\\"\xE2\x80\xA6+1\"}\n"},
      {"low memory", std::string(300, 'd'), lowMem,
       "{\"text\": \"" + std::string(255, 'd') + "\xE2\x80\xA6+45\"}\n"},
  };
  for (const Case& c : cases) {
    std::string got = EncodeEntry(c.line, c.o);
    EXPECT_EQ(got, c.want) << c.name;
    // Every output, the truncated and control-byte cases included, must also parse as JSON.
    EXPECT_FALSE(base::JsonSyntaxError(got)) << c.name << ": " << base::JsonSyntaxError(got).Text();
  }
}

// A line that is exactly one JSON object is re-encoded compactly with sorted keys, and the logtail
// object is added as a key. Anything else, such as "{oops" or "{} x", becomes a compact text
// entry.
TEST(Entries, JSONForm) {
  struct Case {
    std::string name;
    std::string line;
    EntryOptions o;
    std::string want;
  };
  EntryOptions lowMem = Opts(false, 0, 0);
  lowMem.lowMemory = true;
  EntryOptions metrics = Opts(false, 0, 0);
  metrics.metrics = "m=1";
  const std::vector<Case> cases = {
      {"keys sorted, compact", "{\"b\": 1, \"a\": \"x\"}\n", Opts(false, 0, 0),
       "{\"a\":\"x\",\"b\":1}\n"},
      {"logtail object added", "{\"a\":1}", Opts(true, 5, 2),
       "{\"a\":1,\"logtail\":{\"client_time\":\"" + kTS + "\",\"proc_id\":5,\"proc_seq\":2}}\n"},
      {"an existing logtail moves", "{\"logtail\":{\"x\":true}}", Opts(false, 0, 0),
       "{\"error_has_logtail\":{\"x\":true},\"logtail\":null}\n"},
      {"an existing logtail moves, ours replaces it", "{\"logtail\":7}", Opts(false, 0, 3),
       "{\"error_has_logtail\":7,\"logtail\":{\"proc_seq\":3}}\n"},
      {"not JSON", "{oops\n", Opts(false, 0, 1),
       "{\"logtail\":{\"proc_seq\":1},\"text\":\"{oops\\n\"}\n"},
      {"trailing bytes", "{} x", Opts(false, 0, 0), "{\"text\":\"{} x\"}\n"},
      {"level", "{\"rec\":{\"z\":1,\"a\":[1,\"<&>\",null,false]}}", Opts(false, 0, 0, 3),
       "{\"rec\":{\"a\":[1,\"\\u003c\\u0026\\u003e\",null,false],\"z\":1},\"v\":3}\n"},
      {"numbers as doubles", "{\"n\":1e3,\"m\":12345678901234567890,\"f\":0.5}", Opts(false, 0, 0),
       "{\"f\":0.5,\"m\":12345678901234567000,\"n\":1000}\n"},
      {"last duplicate wins", "{\"a\":1,\"a\":2}", Opts(false, 0, 0), "{\"a\":2}\n"},
      {"bytes that are not UTF-8", "{\"a\":\"\xff\"}", Opts(false, 0, 0), "{\"a\":\"\xEF\xBF\xBD\"}\n"},
      {"low memory text", "{\"text\":\"" + std::string(300, 'e') + "\"}", lowMem,
       "{\"text\":\"" + std::string(254, 'e') + "\xE2\x80\xA6\"}\n"},
      {"no metrics in JSON", "{}", metrics, "{}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeEntry(c.line, c.o), c.want) << c.name;
  }
}

// Only a line holding a JSON object counts as an entry; plain text, broken JSON, a bare newline
// and empty input do not.
TEST(Entries, IsEntry) {
  EXPECT_TRUE(IsEntry("{\"text\": \"x\"}\n"));
  EXPECT_TRUE(IsEntry("{\"text\": \"\xff\"}\n"));  // as Go's scanner: not UTF-8 is fine
  EXPECT_FALSE(IsEntry("panic: x\n"));
  EXPECT_FALSE(IsEntry("{oops\n"));
  EXPECT_FALSE(IsEntry("\n"));
  EXPECT_FALSE(IsEntry(""));
}

// A buffer of two lines refuses writes once full, with "logtail: buffer full" and n set to 0. The
// refusals are counted, and the next accepted write is read back after a notice naming that count.
TEST(MemBuffer, DropNotice) {
  MemBuffer b(2);
  size_t n = 99;
  EXPECT_FALSE(b.Write("a", &n));
  // n is set to 1, the length of the one-byte line.
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(b.Write("b", &n));
  for (int i = 0; i < 3; i++) {
    base::Error err = b.Write("refused", &n);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "logtail: buffer full");
    EXPECT_EQ(n, 0u);
  }
  std::string line;
  ASSERT_FALSE(b.TryReadLine(line));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(b.Write("c", &n));
  EXPECT_EQ(n, 1u);
  std::vector<std::string> got;
  for (;;) {
    ASSERT_FALSE(b.TryReadLine(line));
    // An empty line with no error means the buffer has been drained.
    if (line.empty()) break;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b", "----------- 3 logs dropped ----------", "c"}));
  // The count starts again after the accepted line.
  EXPECT_FALSE(b.Write("d", &n));
  ASSERT_FALSE(b.TryReadLine(line));
  EXPECT_EQ(line, "d");
}

// With the factor at 1.0, the nth consecutive failure waits 10 ms times n squared: 10, 40 and 90
// ms. Each wait is reported through the callback as a [v1] line.
TEST(Backoff, GrowsCapsLogsAndResets) {
  std::vector<base::Duration> waits;
  std::vector<std::string> msgs;
  Backoff bo("logtail", [&](std::string_view m) { msgs.emplace_back(m); }, std::chrono::seconds(30));
  double r = 0.5;  // factor 1.0
  bo.Rand = [&] { return r; };
  bo.Sleep = [&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    return base::Error();
  };
  base::Error fail("down");
  for (int i = 0; i < 3; i++) bo.BackOff(base::Background(), fail);
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<base::Duration>{milliseconds(10), milliseconds(40), milliseconds(90)}));
  EXPECT_EQ(msgs, (std::vector<std::string>{"logtail: [v1] backoff: 10 msec\n",
                                            "logtail: [v1] backoff: 40 msec\n",
                                            "logtail: [v1] backoff: 90 msec\n"}));
  // Ten consecutive failures wait between 0.5 s and 1.5 s before the eleventh attempt.
  for (double factor : {0.0, 0.999999}) {
    // An empty error counts as a success and restarts the count, so each pass begins from the
    // first failure.
    bo.BackOff(base::Background(), base::Error());
    waits.clear();
    r = factor;
    // The tenth failure computes 10 ms times 100, that is 1 s, and a random value r scales it by
    // 0.5 + r, which stays below 1.5 for any r below 1.
    for (int i = 0; i < 10; i++) bo.BackOff(base::Background(), fail);
    EXPECT_GE(waits.back(), milliseconds(500));
    EXPECT_LT(waits.back(), milliseconds(1500));
  }
  // Capped at 30 s from the 55th failure on (times the factor).
  r = 0.5;
  // The count is already 10 from the last pass, so this reaches 70 failures; the cap applies once
  // 10 ms times n squared passes 30 s, which happens at n = 55 (30.25 s).
  for (int i = 0; i < 60; i++) bo.BackOff(base::Background(), fail);
  EXPECT_EQ(waits.back(), std::chrono::seconds(30));
  // A success resets the sequence.
  bo.BackOff(base::Background(), base::Error());
  bo.BackOff(base::Background(), fail);
  EXPECT_EQ(waits.back(), milliseconds(10));
  // An ended context: no wait at all.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Once the context has been cancelled, BackOff returns without calling Sleep.
  cancel();
  size_t before = waits.size();
  bo.BackOff(ctx, fail);
  EXPECT_EQ(waits.size(), before);
}

}  // namespace
}  // namespace lm::logtail
