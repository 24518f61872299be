// The one time type: a point in time as seconds and nanoseconds since the Unix epoch, in UTC,
// able to hold the zero time 0001-01-01T00:00:00Z. One formatter and parser per text form;
// never format a time by hand at a call site. Values are plain and thread-safe to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time Now();
  static Time Zero() { return Time(); }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixNano() const;  // Saturates outside the int64 nanosecond range.
  int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;   // this - other
  Time Truncate(Duration d) const;  // Rounds down to a multiple of d since the zero time.

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
  Time operator+(Duration d) const { return Add(d); }
  Time operator-(Duration d) const { return Add(-d); }
  Duration operator-(Time other) const { return Sub(other); }

  // Civil fields in UTC.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanosecond;
    int weekday;  // 0 = Sunday
    int yday;     // 1-based day of the year
  };
  Civil UTC() const;
  static Result<Time> FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                                int32_t nanosecond = 0, int offset_seconds = 0);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// "2006-01-02T15:04:05.999999999Z": up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z".
std::string FormatRFC3339(Time t);
// RFC 3339 with up to nine fractional digits, in the zone `utc_offset` seconds east of UTC
// ("2006-01-02T17:04:05.5+02:00"; "Z" for offset 0).
std::string FormatRFC3339NanoAt(Time t, int utc_offset);
// Accepts "Z" or a numeric offset, with or without fractional seconds.
Result<Time> ParseRFC3339(std::string_view text);
// The fixed-width date of mail headers and HTTP in UTC, with `zone` written as given:
// "Wed, 16 Dec 2026 00:15:07 <zone>".
std::string FormatUTCDayDate(Time t, std::string_view zone);
// A mail header date in UTC (RFC 5322 with a numeric zone): "Wed, 16 Dec 2026 00:15:07 +0000".
inline std::string FormatMailDate(Time t) { return FormatUTCDayDate(t, "+0000"); }
// The process log's leading stamp in local time: "2006/01/02 15:04:05".
std::string FormatLogStamp(Time t);
// Local civil fields (for log stamps and schedules that run in local time).
Time::Civil LocalCivil(Time t, int* offset_seconds = nullptr);

// Duration text, largest unit first: "1.5s", "2m0s", "1h0m0s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace vt::base
