/*
 * Tests structured records written through Logf::JSON. Each record becomes one sink call with the
 * kJSONRecordFormat format, whose text is the marker, a level digit and a one-key object mapping
 * the record type to the encoded value. Values are encoded through base::Encode or a type's own
 * WriteJSON member. A value that cannot be encoded yields a single failure line instead of a
 * record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "sink.h"
#include "types/logger/logger.h"

namespace lm::types::logger {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

// A value type with its own WriteJSON writer, which emits keys in the order written here rather
// than sorted.
struct NetInfo {
  static constexpr std::string_view kTypeName = "netcheck.Report";
  bool UDP = true;
  std::string PreferredRelay = "fra";
  std::vector<int> Ports = {41641};
  void WriteJSON(base::JsonWriter& w) const {
    w.BeginObject();
    w.Key("UDP");
    base::Encode(w, UDP);
    w.Key("PreferredRelay");
    base::Encode(w, PreferredRelay);
    w.Key("Ports");
    base::Encode(w, Ports);
    w.EndObject();
  }
};

TEST(StructuredRecord, MarkerLevelAndRecord) {
  testing::Sink sink;
  Logf logf = sink.logf();
  logf.JSON(1, "netinfo", NetInfo{});
  // Level 13 comes out as the single digit 3 in the record.
  logf.JSON(13, "count", 7);
  // Map keys are written sorted, so b listed before a in the source appears after it.
  logf.JSON(0, "map", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  EXPECT_THAT(sink.formats(),
              ElementsAre(std::string(kJSONRecordFormat), std::string(kJSONRecordFormat),
                          std::string(kJSONRecordFormat)));
  // The s suffix keeps the NUL byte inside the marker; a plain literal would end the std::string
  // there.
  EXPECT_EQ(kJSONRecordFormat, "[v\0JSON]%d%s"s);
  EXPECT_THAT(
      sink.lines(),
      ElementsAre("[v\0JSON]1{\"netinfo\":{\"UDP\":true,\"PreferredRelay\":\"fra\","
                  "\"Ports\":[41641]}}"s,
                  "[v\0JSON]3{\"count\":7}"s, "[v\0JSON]0{\"map\":{\"a\":\"1\",\"b\":\"2\"}}"s));
}

TEST(StructuredRecord, EscapesHTMLInTypeAndValue) {
  testing::Sink sink;
  sink.logf().JSON(2, "<t>", "a&b \"q\"");
  EXPECT_THAT(sink.lines(),
              ElementsAre("[v\0JSON]2{\"\\u003ct\\u003e\":\"a\\u0026b \\\"q\\\"\"}"s));
}

TEST(StructuredRecord, UnencodableValueGivesTheFailureLineOnly) {
  testing::Sink sink;
  Logf logf = sink.logf();
  // NaN cannot be encoded, so the sink gets only the failure line, which names the record type and
  // float64.
  logf.JSON(1, "rec", std::numeric_limits<double>::quiet_NaN());
  EXPECT_THAT(sink.take(), ElementsAre("[unexpected]: failed to encode structured JSON log record "
                                       "of type \"rec\" / float64: json: unsupported value: NaN"));
  // The encoder goes back to the pool clean: the next record has nothing of
  // the failed one.
  logf.JSON(1, "rec", std::vector<double>{1.5, 2});
  EXPECT_THAT(sink.take(), ElementsAre("[v\0JSON]1{\"rec\":[1.5,2]}"s));
}

}  // namespace
}  // namespace lm::types::logger
