/*
 * Converts between instants, held as whole seconds plus nanoseconds, and calendar fields, and
 * handles the text forms of instants and durations. UTC() and LocalCivil() pass plain or
 * zone-shifted seconds to CivilOf, and the date formatters print the fields it returns. The other
 * way, ParseRFC3339 reads the fields and FromCivil checks them and turns them into seconds.
 * FromUnix keeps the nanosecond part in 0 to 999999999, which comparisons and fractions rely on.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>

namespace vt::base {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, so the leap day comes last in the
  // shifted year. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 gives day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, a month
// counted from March, which maps back to January 1 of 1970.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yy + (*m <= 2);
}

// Rounds toward negative infinity where C++ division rounds toward zero. Second -1 thus falls on
// day -1 with 86399 seconds left, 23:59:59 on 1969-12-31, not on a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

Time::Civil CivilOf(int64_t sec, int32_t nsec) {
  Time::Civil c{};
  const int64_t days = FloorDiv(sec, 86400);
  int64_t rem = sec - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec;
  // days % 7 lies in -6 to 6, so adding 11 (4 for Thursday plus 7) keeps the sum positive: day 0
  // gives 4, day -1 gives 10 % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday.
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

std::string FormatFraction(int32_t nsec) {
  if (nsec == 0) return "";
  // Nine padded digits keep the leading zeros that give a fraction its size: 5000000 becomes
  // "005000000" and then ".005".
  std::string digits = fmt::format("{:09d}", nsec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string FormatYear(int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04d}", y);
  return fmt::format("{}", y);
}

}  // namespace

// Accepts nanoseconds outside one second, negative ones too, and carries whole seconds over: (0,
// -1) becomes second -1 with 999999999 nanoseconds.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  return Time(sec, static_cast<int32_t>(nsec));
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

int64_t Time::UnixNano() const {
  // One second below the limit leaves room for nsec_, so the product plus nsec_ cannot overflow.
  constexpr int64_t kMaxSec = INT64_MAX / kNanos - 1;
  if (sec_ > kMaxSec) return INT64_MAX;
  if (sec_ < -kMaxSec) return INT64_MIN;
  return sec_ * kNanos + nsec_;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // The remainder takes the sign of `d`, so the nanosecond sum may run from -999999999 to
  // 1999999998; FromUnix brings it back into range.
  return FromUnix(sec_ + n / kNanos, nsec_ + n % kNanos);
}

Duration Time::Sub(Time o) const { return Duration((sec_ - o.sec_) * kNanos + (nsec_ - o.nsec_)); }

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const int64_t step = d.count();
  if (step % kNanos == 0) {
    const int64_t s = step / kNanos;
    // Steps count from year 1, not 1970. That year began on a Monday, so a seven-day step cuts at
    // Mondays, where counting from 1970 would cut at Thursdays.
    const int64_t since = sec_ - kZeroUnix;
    return Time(kZeroUnix + FloorDiv(since, s) * s, 0);
  }
  // Sub-second steps: truncate within the second.
  return Time(sec_, static_cast<int32_t>(nsec_ - nsec_ % step));
}

Time::Civil Time::UTC() const { return CivilOf(sec_, nsec_); }

Result<Time> Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                             int32_t nanosecond, int offset_seconds) {
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || nanosecond < 0 ||
      nanosecond >= kNanos) {
    return InvalidArgument("time out of range");
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because clocks east of UTC run ahead of it: 02:00 at offset 7200 is
  // 00:00 UTC.
  return Time(days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds, nanosecond);
}

std::string FormatRFC3339Nano(Time t) {
  const Time::Civil c = t.UTC();
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second, FormatFraction(c.nanosecond));
}

std::string FormatRFC3339NanoAt(Time t, int utc_offset) {
  // The UTC text of the shifted instant carries the zone's wall-clock fields.
  std::string text = FormatRFC3339Nano(t + std::chrono::seconds(utc_offset));
  if (utc_offset == 0) return text;
  text.pop_back();  // "Z"
  const int abs = utc_offset < 0 ? -utc_offset : utc_offset;
  text += fmt::format("{}{:02d}:{:02d}", utc_offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  return text;
}

std::string FormatRFC3339(Time t) {
  const Time::Civil c = t.UTC();
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return InvalidArgument(fmt::format("invalid RFC 3339 time \"{}\"", s)); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test stands before the first s[i], and 20 is the shortest form,
  // "2006-01-02T15:04:05Z".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the value is cut, not rounded, and nsec
      // cannot overflow.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and takes eight more zeros,
    // 500000000.
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || !num(pos + 4, 2, &om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // FromCivil does the range checks, so February 30 or second 60 also ends in the error that
  // quotes the text.
  auto t = Time::FromCivil(y, mo, d, h, mi, se, nsec, offset);
  if (!t) return bad();
  return t;
}

Time::Civil LocalCivil(Time t, int* offset_seconds) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm;
  localtime_r(&secs, &tm);
  if (offset_seconds) *offset_seconds = static_cast<int>(tm.tm_gmtoff);
  // Only the zone offset comes from localtime_r; shifting the seconds by it lets CivilOf compute
  // local fields as it does for UTC.
  return CivilOf(t.Unix() + tm.tm_gmtoff, t.Nanosecond());
}

std::string FormatUTCDayDate(Time t, std::string_view zone) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Time::Civil c = t.UTC();
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, zone);
}

std::string FormatLogStamp(Time t) {
  const Time::Civil c = LocalCivil(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 before negating keeps the lowest int64 value, whose negation does not fit int64, from
  // overflowing.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r == 0) return s;
    std::string f;
    for (uint64_t p = unit / 10; p > 0; p /= 10) {
      f += static_cast<char>('0' + (r / p) % 10);
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  uint64_t secs = u / 1'000'000'000;
  uint64_t nanos = u % 1'000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Minutes appear whenever there are hours, even when zero: 3600 s gives "1h0m0s" and 90 s gives
  // "1m30s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += frac((secs % 60) * 1'000'000'000 + nanos, 1'000'000'000) + "s";
  return out;
}

}  // namespace vt::base
