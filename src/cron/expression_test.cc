/*
 * Checks the field parser, the validator, the run search and the local-time conversion, mostly
 * through tables of literal inputs and expected results. Tests that depend on the clock use the
 * LocalZone fixture and write instants with explicit offsets, so that the two readings of a
 * repeated hour stay distinct. Job and At build the inputs; Values and Span turn value sets and
 * expected ranges into lists that gtest can print and compare. The parser and validator tests use
 * plain TEST, as their results do not depend on a zone.
 */
#include "cron/expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/assert_ok.h"
#include "testing/time_zone.h"

namespace vt::cron {
namespace {

// Runs a test in a zone with daylight saving time (last Sundays of March and October).
class LocalZone : public ::testing::Test {
 private:
  // gtest builds a new fixture object for each test, so the zone is set before the test body runs.
  // The +01:00 and +02:00 offsets expected below hold only in this zone.
  testing::ScopedTimeZone zone_{"Europe/Berlin"};
};

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A bad literal
// therefore records a failure and the test goes on with a default time; the streamed text names
// the literal at fault.
base::Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_OK(t) << rfc3339;
  return t.value_or(base::Time());
}

// Only the schedule is set, in crontab order; the rest of the job keeps its defaults.
store::CronJob Job(std::string minute, std::string hour, std::string day, std::string month,
                   std::string weekday) {
  store::CronJob j;
  j.minute = std::move(minute);
  j.hour = std::move(hour);
  j.day = std::move(day);
  j.month = std::move(month);
  j.weekday = std::move(weekday);
  return j;
}

// Lists the set bits in ascending order: a set with bits 0 and 5 gives {0, 5}. The loop ends at 63
// because shifting a 64-bit value by 64 is undefined.
std::vector<int> Values(ValueSet s) {
  std::vector<int> out;
  for (int v = 0; v < 64; ++v) {
    if ((s >> v) & 1) out.push_back(v);
  }
  return out;
}

// `to` is included when a step lands on it: Span(1, 31, 2) runs 1, 3, ... 31. The step must be
// positive or the loop would not advance.
std::vector<int> Span(int from, int to, int step = 1) {
  std::vector<int> out;
  for (int v = from; v <= to; v += step) out.push_back(v);
  return out;
}

TEST(CronFieldTest, ValueSets) {
  struct Case {
    std::string field;
    int lowest, highest;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"*", 0, 59, Span(0, 59)},
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"*/59", 0, 59, {0, 59}},
      {"*/2", 1, 31, Span(1, 31, 2)},
      {"*/2", 0, 7, {0, 2, 4, 6}},
      {"*/7", 0, 7, {0, 7}},
      {"*/12", 1, 12, {1}},
      {"5,,10", 0, 59, {5, 10}},
      {" 5 , 10 ", 0, 59, {5, 10}},
      {"+5,05", 0, 59, {5}},
      {"1-5", 0, 7, {1, 2, 3, 4, 5}},
      {"0-59/100", 0, 59, {0}},
      {"10-20/5,3", 0, 59, {3, 10, 15, 20}},
      {"7", 0, 7, {7}},
      {"0,7", 0, 7, {0, 7}},
      {"5-1,3", 0, 7, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto set = ParseCronField(c.field, c.lowest, c.highest);
    // ASSERT ends the test here, because a failed parse has no value for the next line to read.
    ASSERT_OK(set);
    EXPECT_EQ(Values(*set), c.want);
  }
}

// A message quotes the item at fault, not the whole field: "3,x" reports x. A leading minus makes
// a range with an empty start, so "-5" is a bad range start and not a negative number. Blanks are
// trimmed around an item but not inside it, which is why "1 - 5" fails. A step needs a star or a
// range before it, so "5/2" is read as one bad value.
TEST(CronFieldTest, Errors) {
  struct Case {
    std::string field;
    int lowest, highest;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, 59, "empty cron field"},
      {" , ,", 0, 59, "empty cron field"},
      {"5-1", 0, 7, "empty cron field"},
      {"*/60", 0, 59, "invalid step value: */60"},
      {"*/0", 0, 59, "invalid step value: */0"},
      {"*/", 0, 59, "invalid step value: */"},
      {"*/5-10", 0, 59, "invalid step value: */5-10"},
      {"0-59/0", 0, 59, "invalid step in range: 0-59/0"},
      {"1-5/", 0, 59, "invalid step in range: 1-5/"},
      {"60", 0, 59, "invalid cron value: 60"},
      {"**", 0, 59, "invalid cron value: **"},
      {"5/2", 0, 59, "invalid cron value: 5/2"},
      {"1 - 5", 0, 59, "invalid range start: 1 - 5"},
      {"-5", 0, 59, "invalid range start: -5"},
      {"*-5", 0, 59, "invalid range start: *-5"},
      {"a-5", 0, 59, "invalid range start: a-5"},
      {"1-60", 0, 59, "invalid range end: 1-60"},
      {"3,x", 0, 59, "invalid cron value: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto set = ParseCronField(c.field, c.lowest, c.highest);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), c.want);
  }
}

// The row with both "x" and "24" pins the order of checking: the minute is reported and the hour
// is not reached. The last row shows that quotes are escaped in the field text but appear as they
// are in the cause.
TEST(CronExpressionTest, ValidatorNamesTheFirstBadField) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {{"0", "3", "*", "*", "*"}, ""},
      {{"0", "0", "31", "2", "*"}, ""},  // never matches, still valid
      {{"60", "*", "*", "*", "*"}, R"(invalid minute field "60": invalid cron value: 60)"},
      {{"0", "24", "*", "*", "*"}, R"(invalid hour field "24": invalid cron value: 24)"},
      {{"0", "*", "0", "*", "*"}, R"(invalid day field "0": invalid cron value: 0)"},
      {{"0", "*", "*", "13", "*"}, R"(invalid month field "13": invalid cron value: 13)"},
      {{"0", "*", "*", "*", "5-1"}, R"(invalid weekday field "5-1": empty cron field)"},
      {{"x", "24", "*", "*", "*"}, R"(invalid minute field "x": invalid cron value: x)"},
      {{"\"a\"", "*", "*", "*", "*"}, R"(invalid minute field "\"a\"": invalid cron value: "a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0] + " " + c.fields[1] + " " + c.fields[4]);
    base::Status st =
        ValidateCronExpression(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]);
    // An OK status becomes the empty text, so one comparison serves valid and invalid rows.
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

// The search is strictly above `current`: 3 leads to 15, not to itself. From 15 nothing higher is
// listed and the result wraps to 3, so a result not above `current` tells a caller that the next
// larger unit must advance.
TEST(CronExpressionTest, NextSetWrapsAndSundayIsSevenToo) {
  const ValueSet hours = (ValueSet{1} << 3) | (ValueSet{1} << 15);
  EXPECT_EQ(NextSet(hours, 2, 0, 23), 3);
  EXPECT_EQ(NextSet(hours, 3, 0, 23), 15);
  EXPECT_EQ(NextSet(hours, 15, 0, 23), 3);
  EXPECT_TRUE(WeekdayAllowed(ValueSet{1} << 7, 0));
  EXPECT_TRUE(WeekdayAllowed(ValueSet{1} << 0, 0));
  EXPECT_FALSE(WeekdayAllowed(ValueSet{1} << 7, 6));
}

// The minute that holds the asked time is never a result, even when it matches. The horizon rows
// differ by one year: two years from 2025-03-01 end on 2027-03-01, before the next leap day, while
// two years from 2026-03-01 end on 2028-03-01, just after it.
TEST_F(LocalZone, NextRun) {
  struct Case {
    const char* name;
    store::CronJob job;
    const char* asked;
    const char* want;  // nullptr: nothing found
  };
  const Case cases[] = {
      {"daily after the hour", Job("0", "3", "*", "*", "*"), "2026-06-10T05:00:00+02:00",
       "2026-06-11T03:00:00+02:00"},
      {"daily before the hour", Job("0", "3", "*", "*", "*"), "2026-06-10T02:59:30+02:00",
       "2026-06-10T03:00:00+02:00"},
      {"new year", Job("0", "0", "1", "1", "*"), "2026-03-05T12:00:00+01:00",
       "2027-01-01T00:00:00+01:00"},
      {"every minute", Job("*", "*", "*", "*", "*"), "2026-06-10T10:00:30+02:00",
       "2026-06-10T10:01:00+02:00"},
      {"31 February", Job("0", "0", "31", "2", "*"), "2026-01-01T00:00:00+01:00", nullptr},
      {"30 February", Job("0", "0", "30", "2", "*"), "2026-01-01T00:00:00+01:00", nullptr},
      {"29 February beyond the horizon", Job("0", "0", "29", "2", "*"), "2025-03-01T00:00:00+01:00",
       nullptr},
      {"29 February within the horizon", Job("0", "0", "29", "2", "*"), "2026-03-01T00:00:00+01:00",
       "2028-02-29T00:00:00+01:00"},
      {"Friday the 13th: both days must match", Job("0", "0", "13", "*", "5"),
       "2026-01-01T00:00:00+01:00", "2026-02-13T00:00:00+01:00"},
      {"Sunday as 7", Job("0", "0", "*", "*", "7"), "2026-06-10T00:00:00+02:00",
       "2026-06-14T00:00:00+02:00"},
      {"weekdays skip the weekend", Job("30", "8", "*", "*", "1-5"), "2026-06-12T09:00:00+02:00",
       "2026-06-15T08:30:00+02:00"},
      {"bad field", Job("61", "*", "*", "*", "*"), "2026-06-10T00:00:00+02:00", nullptr},
      // The clock skips 02:00-03:00 on 29 March 2026: no 02:30 that day.
      {"skipped hour", Job("30", "2", "*", "*", "*"), "2026-03-29T01:00:00+01:00",
       "2026-03-30T02:30:00+02:00"},
      {"hourly over the skipped hour", Job("0", "*", "*", "*", "*"), "2026-03-29T01:00:00+01:00",
       "2026-03-29T03:00:00+02:00"},
      // The clock repeats 02:00-03:00 on 25 October 2026: both 02:30 are runs.
      {"first of a repeated hour", Job("30", "2", "*", "*", "*"), "2026-10-25T01:00:00+02:00",
       "2026-10-25T02:30:00+02:00"},
      {"second of a repeated hour", Job("30", "2", "*", "*", "*"), "2026-10-25T02:30:00+02:00",
       "2026-10-25T02:30:00+01:00"},
      {"after the repeated hour", Job("30", "2", "*", "*", "*"), "2026-10-25T02:30:00+01:00",
       "2026-10-26T02:30:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = GetNextRun(c.job, At(c.asked));
    if (c.want == nullptr) {
      // gtest evaluates the streamed text only when the expectation fails, which is when `next`
      // holds a value, so an empty optional is not dereferenced.
      EXPECT_FALSE(next.has_value()) << base::FormatRFC3339(*next);
    } else {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, At(c.want)) << base::FormatRFC3339(*next);
    }
  }
}

TEST_F(LocalZone, MatchingMinute) {
  const store::CronJob job = Job("30", "2", "*", "*", "*");
  // Both instants of the repeated 02:30 match; seconds do not count.
  EXPECT_EQ(MatchingRunAt(job, At("2026-10-25T02:30:59+02:00")), At("2026-10-25T02:30:00+02:00"));
  // The same wall time one hour later: 02:30 is 00:30 UTC at +02:00 and 01:30 UTC at +01:00. Each
  // must come back as itself and not as the first of the two.
  EXPECT_EQ(MatchingRunAt(job, At("2026-10-25T02:30:10+01:00")), At("2026-10-25T02:30:00+01:00"));
  EXPECT_FALSE(MatchingRunAt(job, At("2026-10-25T02:31:00+01:00")));
  // 02:30 does not exist on the day of the skipped hour; 03:30 is not 02:30.
  EXPECT_FALSE(MatchingRunAt(job, At("2026-03-29T03:30:00+02:00")));
  EXPECT_FALSE(MatchingRunAt(Job("x", "*", "*", "*", "*"), At("2026-10-25T02:30:00+01:00")));
  // The last two dates each meet one condition only, so joining the two day fields with "or" would
  // fail here.
  const store::CronJob friday13 = Job("0", "0", "13", "*", "5");
  EXPECT_TRUE(MatchingRunAt(friday13, At("2026-02-13T00:00:00+01:00")));
  EXPECT_FALSE(MatchingRunAt(friday13, At("2026-01-13T00:00:00+01:00")));  // a Tuesday
  EXPECT_FALSE(MatchingRunAt(friday13, At("2026-01-16T00:00:00+01:00")));  // a Friday
}

TEST_F(LocalZone, RunList) {
  const base::Time now = At("2026-06-10T10:00:30+02:00");
  const store::CronJob every = Job("*", "*", "*", "*", "*");
  const std::vector<base::Time> runs = NextRunTimes(every, 3, now);
  EXPECT_EQ(runs, (std::vector<base::Time>{At("2026-06-10T10:01:00+02:00"),
                                           At("2026-06-10T10:02:00+02:00"),
                                           At("2026-06-10T10:03:00+02:00")}));
  struct Case {
    int count;
    size_t want;
  };
  // A count out of range falls back to 10 and is not clamped: 101 gives 10 runs, not 100. The job
  // runs every minute, so the count alone decides the size.
  for (const Case& c : {Case{0, 10}, Case{101, 10}, Case{-3, 10}, Case{100, 100}, Case{5, 5}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(NextRunTimes(every, c.count, now).size(), c.want);
  }
  EXPECT_TRUE(NextRunTimes(Job("0", "0", "31", "2", "*"), 10, now).empty());
  // Gathering stops once the latest run lies past two years from now; the last one may be
  // further out, found by a search that began before that point.
  const std::vector<base::Time> rare =
      NextRunTimes(Job("0", "9", "13", "*", "5"), 10, At("2026-12-16T01:00:00+01:00"));
  // Two years from the start end on 2028-12-16. The run of October 2028 lies before that, so one
  // more search starts and finds April 2029; gathering then stops with three runs of the ten asked
  // for.
  EXPECT_EQ(rare, (std::vector<base::Time>{At("2027-08-13T09:00:00+02:00"),
                                           At("2028-10-13T09:00:00+02:00"),
                                           At("2029-04-13T09:00:00+02:00")}));
}

// The skipped 02:30 read at +01:00 is 01:30 UTC, which the clock shows as 03:30 at +02:00. The
// result can thus have another wall time than the one asked for, and the skipped-hour row of
// NextRun expects no run from it.
TEST_F(LocalZone, FromLocalAroundClockChanges) {
  EXPECT_EQ(FromLocal(2026, 6, 10, 12, 0), At("2026-06-10T12:00:00+02:00"));
  EXPECT_EQ(FromLocal(2026, 12, 32, 0, 0), At("2027-01-01T00:00:00+01:00"));   // carried
  EXPECT_EQ(FromLocal(2026, 3, 29, 2, 30), At("2026-03-29T03:30:00+02:00"));   // skipped
  EXPECT_EQ(FromLocal(2026, 10, 25, 2, 30), At("2026-10-25T02:30:00+02:00"));  // repeated
}

}  // namespace
}  // namespace vt::cron
