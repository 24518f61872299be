// Cron expressions of scheduled jobs: the five fields (separated by spaces in the input) are
// validated, and for a valid one the next run times are computed; each must match the
// expression and come after the one before.
#include "store/cron.h"

#include <cstdlib>
#include <ctime>

#include "cron/expression.h"
#include "support.h"

// Run times are checked against the expression in UTC, where no wall-clock time is skipped or
// repeated.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = vt::fuzz::SplitParts(vt::fuzz::Text(data, size), ' ');
  fields.resize(5);
  for (const auto& f : fields) (void)vt::cron::ParseCronField(f, 0, 59);
  if (!vt::cron::ValidateCronExpression(fields[0], fields[1], fields[2], fields[3], fields[4]))
    return 0;
  vt::store::CronJob job;
  job.minute = fields[0];
  job.hour = fields[1];
  job.day = fields[2];
  job.month = fields[3];
  job.weekday = fields[4];
  (void)vt::cron::ParseSchedule(job);
  const vt::base::Time start = vt::base::Time::FromUnix(1767225600);  // 2026-01-01
  const auto runs = vt::cron::NextRunTimes(job, 4, start);
  vt::base::Time last = start;
  for (const auto& t : runs) {
    if (!(last < t)) vt::fuzz::Fail("run times do not advance", job.minute + " " + job.hour);
    if (!vt::cron::MatchingRunAt(job, t)) vt::fuzz::Fail("run time does not match", job.minute);
    last = t;
  }
  return 0;
}
