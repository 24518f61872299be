// The schedule language of cron jobs: the five classic fields (minute, hour, day of the month,
// month, day of the week), their parser and validator, the matching rule and the search for a
// job's coming runs. Day of the month and day of the week must both match. Everything is read
// in the host's local time zone at one-minute resolution. Pure functions of their arguments
// (and the process's time zone); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/cron.h"

namespace vt::cron {

// The values one field lists, bit n standing for the value n (0..63).
using ValueSet = uint64_t;

// Parses one comma-separated field. Blank items are skipped; a field that lists nothing fails
// with "empty cron field".
base::Result<ValueSet> ParseCronField(std::string_view field, int lowest, int highest);
// Adds the values of one item ("*", "*/S", "N", "A-B", "A-B/S") to `set`.
base::Status ParseCronPart(std::string_view part, int lowest, int highest, ValueSet* set);
// Nothing when all five fields parse; else `invalid <name> field "<text>": <cause>` of the
// first field that fails.
base::Status ValidateCronExpression(std::string_view minute, std::string_view hour,
                                    std::string_view day, std::string_view month,
                                    std::string_view weekday);

// The five value sets of a job.
struct Schedule {
  ValueSet minute = 0;
  ValueSet hour = 0;
  ValueSet day = 0;
  ValueSet month = 0;
  ValueSet weekday = 0;  // 7 is Sunday as well as 0
};
base::Result<Schedule> ParseSchedule(const store::CronJob& job);

// The smallest listed value above `current` (up to `highest`); else the smallest listed value
// from `lowest` on, so that the result wraps.
int NextSet(ValueSet set, int current, int lowest, int highest);
// `weekday` is 0 (Sunday) to 6; Sunday is also allowed by 7.
bool WeekdayAllowed(ValueSet weekdays, int weekday);

// The minute that holds `t` when it matches the job; nothing when it does not or when the job's
// fields do not parse.
std::optional<base::Time> MatchingRunAt(const store::CronJob& job, base::Time t);
// The first matching minute after the minute that holds `t`, searched up to two calendar years
// after `t`; nothing when there is none or the fields do not parse.
std::optional<base::Time> GetNextRun(const store::CronJob& job, base::Time t);
// Up to `count` coming runs after `now` (10 when count is outside 1..100), ascending.
std::vector<base::Time> NextRunTimes(const store::CronJob& job, int count, base::Time now);

// The instant of a local wall-clock time; day and hour may overflow and are carried. A time the
// clock skips comes out later (read with the offset before the change); a time it repeats gives
// the earlier of its two instants.
base::Time FromLocal(int64_t year, int month, int day, int hour, int minute, int second = 0,
                     int32_t nanosecond = 0);

}  // namespace vt::cron
