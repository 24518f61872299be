/*
 * Parses the five cron fields into bit sets and searches local time for the minutes they allow.
 * ParseCronField splits a field at commas and ParseCronPart adds each piece to the set, with bit v
 * standing for value v. ParseSchedule collects the five sets, which MatchingRunAt tests against
 * one minute and GetNextRun uses to jump forward. Wall times built on the way go through
 * FromLocal, which settles clock changes. NextRunTimes feeds each run found back into GetNextRun.
 */
#include "cron/expression.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"

namespace vt::cron {
namespace {

constexpr base::Duration kMinute = std::chrono::minutes(1);
constexpr int64_t kDay = 86400;

// An optional sign followed by decimal digits, nothing else ("+5" and "05" are 5).
bool ParseNumber(std::string_view s, int* out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // The limit also keeps the digits from overflowing and lets AddRange add a step to a value
    // within int.
    if (v > 1'000'000'000) return false;  // far above every field's range
  }
  *out = static_cast<int>(negative ? -v : v);
  return true;
}

void AddRange(ValueSet* set, int from, int to, int step) {
  for (int v = from; v <= to; v += step) *set |= ValueSet{1} << v;
}

// The bounds come first because a shift by a negative count or by the full width is undefined.
bool Has(ValueSet set, int v) { return v >= 0 && v < 64 && ((set >> v) & 1) != 0; }

base::Error PartError(std::string_view what, std::string_view part) {
  return base::InvalidArgument(fmt::format("{}: {}", what, part));
}

struct FieldSpec {
  std::string_view name;
  int lowest;
  int highest;
};
constexpr FieldSpec kMinuteField{"minute", 0, 59};
constexpr FieldSpec kHourField{"hour", 0, 23};
constexpr FieldSpec kDayField{"day", 1, 31};
constexpr FieldSpec kMonthField{"month", 1, 12};
// 7 is accepted beside 0 as a second number for Sunday; WeekdayAllowed joins the two.
constexpr FieldSpec kWeekdayField{"weekday", 0, 7};

base::Status ParseInto(const FieldSpec& spec, std::string_view text, ValueSet* out) {
  auto set = ParseCronField(text, spec.lowest, spec.highest);
  if (!set) {
    return base::InvalidArgument(fmt::format("invalid {} field {}: {}", spec.name,
                                             base::Quote(text), set.error().message()));
  }
  *out = *set;
  return {};
}

// The local offset in force at `unix`, in seconds east of UTC.
int OffsetAt(int64_t unix) {
  int offset = 0;
  base::LocalCivil(base::Time::FromUnix(unix), &offset);
  return offset;
}

// Local wall time plus `years`, same month, day and time of day, carried the usual way
// (29 February plus two years is 1 March).
base::Time AddYearsLocal(base::Time t, int years) {
  const base::Time::Civil c = base::LocalCivil(t);
  return FromLocal(c.year + years, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
}

// Both sets must allow the date: day 13 with weekday 5 runs only on a Friday the 13th.
bool DayMatches(const Schedule& s, const base::Time::Civil& c) {
  return Has(s.day, c.day) && WeekdayAllowed(s.weekday, c.weekday);
}

}  // namespace

base::Status ParseCronPart(std::string_view part, int lowest, int highest, ValueSet* set) {
  if (part.size() >= 2 && base::StartsWith(part, "*/")) {
    int step = 0;
    if (!ParseNumber(part.substr(2), &step) || step < 1 || step > highest) {
      return PartError("invalid step value", part);
    }
    AddRange(set, lowest, highest, step);
    return {};
  }
  const size_t dash = part.find('-');
  if (dash == std::string_view::npos) {
    if (part == "*") {
      AddRange(set, lowest, highest, 1);
      return {};
    }
    int n = 0;
    if (!ParseNumber(part, &n) || n < lowest || n > highest) {
      return PartError("invalid cron value", part);
    }
    AddRange(set, n, n, 1);
    return {};
  }
  std::string_view range = part;
  int step = 1;
  if (const size_t slash = part.find('/'); slash != std::string_view::npos) {
    range = part.substr(0, slash);
    // Unlike the step after "*", this one has no upper limit: "10-20/50" is just 10, and "1-5/2"
    // is 1, 3 and 5.
    if (!ParseNumber(part.substr(slash + 1), &step) || step < 1) {
      return PartError("invalid step in range", part);
    }
  }
  // The first "-" of the range text splits it; a leading "-" leaves an empty start.
  const size_t split = range.find('-');
  int start = 0;
  int end = 0;
  if (split == std::string_view::npos || !ParseNumber(range.substr(0, split), &start) ||
      start < lowest || start > highest) {
    return PartError("invalid range start", part);
  }
  if (!ParseNumber(range.substr(split + 1), &end) || end < lowest || end > highest) {
    return PartError("invalid range end", part);
  }
  AddRange(set, start, end, step);  // nothing when start > end
  return {};
}

base::Result<ValueSet> ParseCronField(std::string_view field, int lowest, int highest) {
  ValueSet set = 0;
  for (const std::string& raw : base::Split(field, ',')) {
    const std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    VT_TRY(ParseCronPart(part, lowest, highest, &set));
  }
  // Blank pieces are skipped, so a field such as "," gets here with no bit set. Refusing it keeps
  // empty sets out of every Schedule.
  if (set == 0) return base::InvalidArgument("empty cron field");
  return set;
}

base::Status ValidateCronExpression(std::string_view minute, std::string_view hour,
                                    std::string_view day, std::string_view month,
                                    std::string_view weekday) {
  // The sets are thrown away; only the first error counts. The fields and limits are those of
  // ParseSchedule and must stay the same, so that what passes here also parses when the job runs.
  Schedule s;
  VT_TRY(ParseInto(kMinuteField, minute, &s.minute));
  VT_TRY(ParseInto(kHourField, hour, &s.hour));
  VT_TRY(ParseInto(kDayField, day, &s.day));
  VT_TRY(ParseInto(kMonthField, month, &s.month));
  VT_TRY(ParseInto(kWeekdayField, weekday, &s.weekday));
  return {};
}

base::Result<Schedule> ParseSchedule(const store::CronJob& job) {
  Schedule s;
  VT_TRY(ParseInto(kMinuteField, job.minute, &s.minute));
  VT_TRY(ParseInto(kHourField, job.hour, &s.hour));
  VT_TRY(ParseInto(kDayField, job.day, &s.day));
  VT_TRY(ParseInto(kMonthField, job.month, &s.month));
  VT_TRY(ParseInto(kWeekdayField, job.weekday, &s.weekday));
  return s;
}

// Looks strictly after current, then wraps to the smallest member. A result not above current
// tells the caller to move to the next year or day: with hours {2, 12}, 5 gives 12 and 15 gives 2.
int NextSet(ValueSet set, int current, int lowest, int highest) {
  for (int v = current + 1; v <= highest; ++v) {
    if (Has(set, v)) return v;
  }
  for (int v = lowest; v <= highest; ++v) {
    if (Has(set, v)) return v;
  }
  return lowest;  // an empty set; parsed sets never are
}

bool WeekdayAllowed(ValueSet weekdays, int weekday) {
  return Has(weekdays, weekday) || (weekday == 0 && Has(weekdays, 7));
}

base::Time FromLocal(int64_t year, int month, int day, int hour, int minute, int second,
                     int32_t nanosecond) {
  // The wall time read as if it were UTC; days and hours past their range carry over.
  auto first = base::Time::FromCivil(year, month, 1, 0, 0, 0);
  if (!first) return base::Time();
  // Counting days from the first of the month lets day 32 of January become 1 February. The month
  // is not carried and must be 1 to 12.
  const int64_t wall = first->Unix() + int64_t{day - 1} * kDay + int64_t{hour} * 3600 +
                       int64_t{minute} * 60 + second;
  // The offsets a day before and after cover any single clock change near this wall time.
  const int before = OffsetAt(wall - kDay);
  const int after = OffsetAt(wall + kDay);
  const int64_t with_before = wall - before;
  const int64_t with_after = wall - after;
  // A guess holds only if its offset is really in force at the instant it yields. When clocks go
  // from +1 h to +2 h at 02:00, neither guess for 02:30 holds, and with_before gives 01:30 UTC,
  // shown as 03:30.
  const bool before_valid = OffsetAt(with_before) == before;
  const bool after_valid = OffsetAt(with_after) == after;
  int64_t unix = with_before;  // also the skipped-time case: the earlier offset, a later instant
  if (before_valid && after_valid) {
    // Both hold for different instants when the wall time occurs twice; the first occurrence is
    // taken.
    unix = std::min(with_before, with_after);
  } else if (after_valid) {
    unix = with_after;
  }
  return base::Time::FromUnix(unix, nanosecond);
}

std::optional<base::Time> MatchingRunAt(const store::CronJob& job, base::Time t) {
  auto s = ParseSchedule(job);
  if (!s) return std::nullopt;
  // The start of the minute is returned, so calls at different seconds of one minute give the same
  // run time.
  const base::Time minute = t.Truncate(kMinute);
  const base::Time::Civil c = base::LocalCivil(minute);
  if (Has(s->minute, c.minute) && Has(s->hour, c.hour) && DayMatches(*s, c) &&
      Has(s->month, c.month)) {
    return minute;
  }
  return std::nullopt;
}

std::optional<base::Time> GetNextRun(const store::CronJob& job, base::Time t) {
  auto parsed = ParseSchedule(job);
  if (!parsed) return std::nullopt;
  const Schedule& s = *parsed;
  // The search starts at the next full minute, so a run at t itself is not returned again.
  base::Time candidate = t.Truncate(kMinute) + kMinute;
  // Ends the search for dates that never come, such as 30 February.
  const base::Time horizon = AddYearsLocal(t, 2);
  while (candidate < horizon) {
    const base::Time::Civil c = base::LocalCivil(candidate);
    base::Time next;
    // Checks go from month down to minute, and each jump lands at the start of the new period so
    // that no earlier match in it is missed. For 02:30 on 1 March, asked in mid-January, the
    // candidate goes to 1 March 00:00, then 02:00, then minute by minute to 02:30.
    if (!Has(s.month, c.month)) {
      const int m = NextSet(s.month, c.month, 1, 12);
      next = m > c.month ? FromLocal(c.year, m, 1, 0, 0) : FromLocal(c.year + 1, m, 1, 0, 0);
    } else if (!DayMatches(s, c)) {
      next = FromLocal(c.year, c.month, c.day + 1, 0, 0);
    } else if (!Has(s.hour, c.hour)) {
      const int h = NextSet(s.hour, c.hour, 0, 23);
      next = h > c.hour ? FromLocal(c.year, c.month, c.day, h, 0)
                        : FromLocal(c.year, c.month, c.day + 1, 0, 0);
    } else if (!Has(s.minute, c.minute)) {
      next = candidate + kMinute;
    } else {
      return candidate;
    }
    // Every step moves on; around a clock change a built wall time must not lead back.
    candidate = next > candidate ? next : candidate + kMinute;
  }
  return std::nullopt;
}

std::vector<base::Time> NextRunTimes(const store::CronJob& job, int count, base::Time now) {
  // A count outside 1 to 100 becomes 10 and is not cut to the nearest limit: 500 gives 10.
  const int limit = (count >= 1 && count <= 100) ? count : 10;
  const base::Time start = (now + kMinute).Truncate(kMinute);
  const base::Time horizon = AddYearsLocal(start, 2);
  std::vector<base::Time> runs;
  base::Time latest = start;
  base::Time from = now;
  // The horizon is compared with the last run found, so the final one may lie beyond it: a job for
  // 1 January, asked in June, gives the next three Januaries.
  while (static_cast<int>(runs.size()) < limit && latest < horizon) {
    auto next = GetNextRun(job, from);
    if (!next) break;
    runs.push_back(*next);
    latest = from = *next;
  }
  return runs;
}

}  // namespace vt::cron
