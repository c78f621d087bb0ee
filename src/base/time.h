// Time: an instant with nanoseconds and the UTC offset it was given in, with
// RFC 3339 text forms as Go's time package writes and reads them.
//
// The zero Time is 0001-01-01T00:00:00Z. In JSON a Time is its RFC 3339 text
// with as many fractional-second digits as needed ("2024-05-01T10:20:30.5Z",
// "2024-05-01T12:20:30+02:00"); a zero UTC offset is written "Z". Reading keeps
// the offset, so a time re-encodes as it came; null leaves a Time unchanged.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lm::base {

class JsonWriter;

class Time {
 public:
  Time() = default;

  // From seconds and nanoseconds since 1970-01-01 UTC, shown at the given
  // offset (seconds east of UTC).
  static Time Unix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);
  // The current time, in UTC.
  static Time Now();
  // A civil date and time at an offset, e.g. Date(2024, 5, 1, 10, 20, 30, 0).
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int32_t nsec,
                   int32_t offset = 0);

  // Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Digits past the
  // ninth fractional one are dropped.
  static Result<Time> ParseRFC3339(std::string_view s);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // The same instant shown at another offset.
  Time In(int32_t offset) const;
  Time UTC() const { return In(0); }

  // RFC 3339 with trailing fractional zeros dropped (Go's RFC3339Nano).
  std::string FormatRFC3339Nano() const;
  // Go's default form: "2006-01-02 15:04:05.999999999 -0700 UTC" style,
  // "+0000 UTC" for UTC and "+0200 +0200" for a bare offset.
  std::string String() const;

  // The same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  // Same instant and same offset (what a JSON round trip keeps).
  bool operator==(const Time&) const = default;

  void WriteJSON(JsonWriter& w) const;
  Error UnmarshalText(std::string_view s);

 private:
  // Parses s (as ParseRFC3339) into this Time; nullptr on success, else the
  // reason (and this Time is left alone).
  const char* ParseFrom(std::string_view s);

  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // seconds east of UTC
};

}  // namespace lm::base
