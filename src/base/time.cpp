/*
 * Converts between Time's seconds since 0001-01-01 UTC and civil dates, and writes and reads RFC
 * 3339 and Go-style text. Formatting shifts the instant by its offset, splits it into days and
 * time of day with FloorDiv, gets the date from CivilFromDays and writes fixed-width digits into a
 * caller's buffer. Parsing checks each field, then goes back through DaysFromCivil and subtracts
 * the offset.
 */
#include "base/time.h"

#include <chrono>

#include "base/fmt.h"
#include "base/json.h"

namespace lm::base {

namespace {

// Seconds from 0001-01-01 to 1970-01-01 (proleptic Gregorian calendar).
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day is the last day of the year: January and February
  // belong to the previous year.
  y -= m <= 2;
  // Floor division into 400-year eras, so negative years land in the era below rather than
  // rounding toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives (153*0+2)/5+0 = 0, and February 1 gives
  // (153*11+2)/5 = 337.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01, so
  // 1970-01-01 gives era 4, doe 135080 and result 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year of the era from the day of the era, taking out the leap days of each 4, 100 and 400
  // years.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // Rounds toward negative infinity: FloorDiv(-1, 86400) is 0 - 1 = -1, so one second before 1970
  // falls on day -1 with 86399 seconds left.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The wall clock of t: civil date, time of day, nanoseconds.
struct Wall {
  Civil date;
  int hour, min, sec;
};

Wall WallOf(int64_t internal_sec, int32_t offset) {
  int64_t local = internal_sec + offset - kUnixToInternal;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  return {CivilFromDays(days), static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
          static_cast<int>(rem % 60)};
}

// Writes v as exactly `width` decimal digits (v >= 0); returns the end.
char* DigitsTo(char* p, int64_t v, int width) {
  // Fills from the last digit back, padding with zeros: DigitsTo(p, 5, 2) writes "05".
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

char* OffsetTo(char* p, int32_t offset, bool colon) {
  *p++ = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  // Hours and minutes of the absolute offset: -19800 gives -, 05 and 30, written as "-05:30" or
  // "-0530".
  p = DigitsTo(p, a / 3600, 2);
  if (colon) *p++ = ':';
  return DigitsTo(p, a / 60 % 60, 2);
}

// "YYYY-MM-DD<sep>HH:MM:SS" and the fraction without trailing zeros (at most
// 29 bytes); returns the end.
char* WallTo(char* p, const Wall& w, char sep, int32_t nsec) {
  p = DigitsTo(p, w.date.year, 4);
  *p++ = '-';
  p = DigitsTo(p, w.date.month, 2);
  *p++ = '-';
  p = DigitsTo(p, w.date.day, 2);
  *p++ = sep;
  p = DigitsTo(p, w.hour, 2);
  *p++ = ':';
  p = DigitsTo(p, w.min, 2);
  *p++ = ':';
  p = DigitsTo(p, w.sec, 2);
  if (nsec != 0) {
    int digits = 9;
    // Drops trailing zeros, and nsec is nonzero so the loop ends: 500000000 becomes 5 with one
    // digit, written ".5".
    while (nsec % 10 == 0) {
      nsec /= 10;
      digits--;
    }
    *p++ = '.';
    p = DigitsTo(p, nsec, digits);
  }
  return p;
}

// The RFC 3339 text (at most 35 bytes); returns the end.
char* RFC3339To(char* p, int64_t sec, int32_t nsec, int32_t offset) {
  p = WallTo(p, WallOf(sec, offset), 'T', nsec);
  if (offset == 0)
    *p++ = 'Z';
  else
    p = OffsetTo(p, offset, true);
  return p;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec, int32_t offset) {
  // Moves whole seconds out of nsec with floor division, so nsec ends in [0, 1e9): nsec -1 gives
  // sec - 1 and nsec 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Unix(0, ns);
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int32_t nsec,
                int32_t offset) {
  int64_t days = DaysFromCivil(year, month, day);
  // Subtracting the offset turns the local wall clock into UTC: 12:00 at +7200 is stored as 10:00
  // UTC. Unix also carries an oversize nsec into the seconds.
  return Unix(days * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset, nsec, offset);
}

int64_t Time::UnixSeconds() const {
  return sec_ - kUnixToInternal;
}

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

std::string Time::FormatRFC3339Nano() const {
  char buf[48];
  return std::string(buf, RFC3339To(buf, sec_, nsec_, offset_));
}

std::string Time::String() const {
  char buf[64];
  char* p = WallTo(buf, WallOf(sec_, offset_), ' ', nsec_);
  *p++ = ' ';
  p = OffsetTo(p, offset_, false);
  *p++ = ' ';
  if (offset_ == 0) {
    *p++ = 'U', *p++ = 'T', *p++ = 'C';
  } else {
    p = OffsetTo(p, offset_, false);
  }
  return std::string(buf, p);
}

void Time::WriteJSON(JsonWriter& w) const {
  Wall wall = WallOf(sec_, offset_);
  // The text has only four year digits, so a wall year outside 0 to 9999 fails the writer instead
  // of being written.
  if (wall.date.year < 0 || wall.date.year > 9999) {
    return w.Fail(Error("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  char buf[48];
  w.PlainString(
      std::string_view(buf, static_cast<size_t>(RFC3339To(buf, sec_, nsec_, offset_) - buf)));
}

const char* Time::ParseFrom(std::string_view s) {
  const size_t n = s.size();
  // Reads exactly k digits at i; -1 when they are not all digits.
  auto num = [&](size_t i, size_t k) -> int64_t {
    if (i + k > n) return -1;
    int64_t v = 0;
    for (size_t j = i; j < i + k; j++) {
      // Unsigned subtraction wraps bytes below '0' to large values, so one comparison rejects
      // bytes on both sides of the digits.
      unsigned d = static_cast<unsigned char>(s[j]) - '0';
      if (d > 9) return -1;
      v = v * 10 + d;
    }
    return v;
  };
  // YYYY-MM-DDTHH:MM:SS is 19 bytes.
  if (n < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return "not in RFC 3339 form";
  }
  // The fixed part is all in range: two digits at a time, without a loop.
  auto two = [&](size_t i) -> int64_t {
    unsigned a = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    unsigned b = static_cast<unsigned char>(s[i + 1]) - unsigned{'0'};
    return a <= 9 && b <= 9 ? static_cast<int64_t>(a * 10 + b) : -1;
  };
  const int64_t century = two(0), year_of = two(2);
  const int64_t year = century < 0 || year_of < 0 ? -1 : century * 100 + year_of, month = two(5),
                day = two(8), hour = two(11), min = two(14), sec = two(17);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || min < 0 || sec < 0) {
    return "not in RFC 3339 form";
  }
  if (month < 1 || month > 12) return "month out of range";
  // DaysIn uses the parsed year, so 2024-02-29 passes and 2023-02-29 fails.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return "day out of range";
  if (hour > 23) return "hour out of range";
  if (min > 59) return "minute out of range";
  if (sec > 59) return "second out of range";
  size_t i = 19;
  int64_t nsec = 0;
  if (s[i] == '.' || s[i] == ',') {
    i++;
    int digits = 0;
    size_t start = i;
    // Every digit is consumed, but only the first nine are kept.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        digits++;
      }
    }
    if (i == start) return "not in RFC 3339 form";
    // Scales to nanoseconds: ".5" stops at one digit and becomes 500000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  int64_t offset = 0;
  if (i < n && s[i] == 'Z') {
    i++;
  } else if (i < n && (s[i] == '+' || s[i] == '-')) {
    const bool neg = s[i] == '-';
    // num checks bounds, so s[i+3] is read only after om has shown that i+6 <= n.
    const int64_t oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':') return "bad time zone offset";
    if (oh > 23 || om > 59) return "time zone offset out of range";
    // "+05:30" gives 19800 and "-05:30" gives -19800 seconds east of UTC.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    i += 6;
  } else {
    return "missing time zone";
  }
  if (i != n) return "extra text after the time";
  // Every part is in range here (nsec below one second), so the seconds
  // need no normalising as Date does. Set member by member: a whole Time
  // copied over would be read back from the smaller stores just made, which
  // stalls.
  sec_ = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
         hour * 3600 + min * 60 + sec - offset + kUnixToInternal;
  nsec_ = static_cast<int32_t>(nsec);
  offset_ = static_cast<int32_t>(offset);
  return nullptr;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  Time t;
  if (const char* why = t.ParseFrom(s)) return Errorf("parsing time %q: %s", s, why);
  return t;
}

Error Time::UnmarshalText(std::string_view s) {
  if (const char* why = ParseFrom(s)) return Errorf("parsing time %q: %s", s, why);
  return Error();
}

}  // namespace lm::base
