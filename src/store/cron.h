// Cron job records: scheduled shell commands in the table cron_jobs, with their five schedule
// fields, the active flag and the time and exit code of the last run. The scheduler reads the
// active jobs and records runs while the endpoints edit jobs; a run touches only its two
// columns. Functions run on a Store or inside a Tx, from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace vt::store {

struct CronJob {
  std::string id;  // chosen by the caller
  std::string name;
  std::string command;  // a shell command line
  std::string minute;   // empty is stored as "0"
  std::string hour;     // empty is stored as "*", as are day, month and weekday
  std::string day;
  std::string month;
  std::string weekday;
  bool active = true;
  std::optional<base::Time> last_run_at;  // absent until the first run; a stored text that is
                                          // no RFC 3339 time reads as the zero time
  int64_t last_exit = 0;
  base::Time created_at;    // stored as the caller set it
  std::string last_output;  // never filled by the store
  // The user who created it ("" for rows older than the record of creators); kept by updates
  // and left out of the JSON form.
  std::string owner_id;
};

// {"id", "name", "command", "minute", "hour", "day", "month", "weekday", "active",
//  "last_run_at" (null when absent), "last_exit", "created_at", "last_output" (left out when
//  empty)}
nlohmann::ordered_json ToJSON(const CronJob& j);

// Fills the empty schedule fields in `j`, then inserts with last_run_at NULL. Database errors
// unchanged (a duplicate id is refused).
base::Status CreateCronJob(Querier& db, CronJob& j);
// A missing row fails with "sql: no rows in result set".
base::Result<CronJob> GetCronJob(Querier& db, std::string_view id);
// Newest first. A limit above 100 is 100; 0 or less gives every job.
base::Result<std::vector<CronJob>> ListCronJobsPaged(Querier& db, int64_t offset, int64_t limit);
// The jobs whose active column is 1, by name in byte order.
base::Result<std::vector<CronJob>> ListActiveCronJobs(Querier& db);
// Allowed: name, command, minute, hour, day, month, weekday, active; other keys are passed
// over. None of them: "no valid fields to update". An unknown id is no error.
base::Status UpdateCronJob(Querier& db, std::string_view id, const ChangeTable& changes);
// Fails with "cron job not found" when none matched.
base::Status DeleteCronJob(Querier& db, std::string_view id);
// Sets last_run_at to now (RFC 3339, UTC, whole seconds) and last_exit. An unknown id (a job
// deleted while it ran) is no error.
base::Status UpdateCronJobRun(Querier& db, std::string_view id, int64_t exit_code);

}  // namespace vt::store
