/*
 * Stores cron jobs as rows of cron_jobs through a Querier. Inserts and selects share one column
 * list, and ScanCronJob reads it back by position, so the three must change together. Edits by
 * users pass through an allow list that leaves out the run columns, while UpdateCronJobRun writes
 * just those, so neither overwrites the other's work.
 */
#include "store/cron.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/row_lists.h"

namespace vt::store {
namespace {

// The order is a contract: ScanCronJob's indexes 0 to 12 and the thirteen values bound in
// CreateCronJob follow it.
constexpr std::string_view kCronColumns =
    "id, name, command, minute, hour, day, month, weekday, active, last_run_at, last_exit, "
    "created_at, owner_id";
constexpr std::string_view kCronUpdatable[] = {"name", "command", "minute",  "hour",
                                               "day",  "month",   "weekday", "active"};

// Keys outside the list are dropped, and the update fails if none remain: {hour, last_exit}
// changes hour alone, {id} is an error.
const ColumnUpdate kCronUpdate{
    .table = "cron_jobs",
    .allowed = kCronUpdatable,
    .unknown = ColumnUpdate::Unknown::kIgnore,
    .nothing = ColumnUpdate::Nothing::kFail,
    .key_column = "id",
};

// The row callback for single reads and lists alike. last_output has no column, so it stays as the
// caller left it.
base::Status ScanCronJob(Row& r, CronJob* j) {
  j->id = r.Text(0);
  j->name = r.Text(1);
  j->command = r.Text(2);
  j->minute = r.Text(3);
  j->hour = r.Text(4);
  j->day = r.Text(5);
  j->month = r.Text(6);
  j->weekday = r.Text(7);
  j->active = r.Bool(8);
  // Read as text (a readable time arrives as RFC 3339); an unreadable text is the zero time.
  if (auto text = r.OptText(9)) j->last_run_at = base::ParseRFC3339(*text).value_or(base::Time());
  j->last_exit = r.Int(10);
  j->created_at = r.Time(11);
  // A NULL owner becomes the empty string.
  j->owner_id = r.OptText(12).value_or("");
  return r.status();
}

void DefaultIfEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

}  // namespace

nlohmann::ordered_json ToJSON(const CronJob& j) {
  nlohmann::ordered_json out{{"id", j.id},
                             {"name", j.name},
                             {"command", j.command},
                             {"minute", j.minute},
                             {"hour", j.hour},
                             {"day", j.day},
                             {"month", j.month},
                             {"weekday", j.weekday},
                             {"active", j.active},
                             {"last_run_at", nullptr},
                             {"last_exit", j.last_exit},
                             {"created_at", base::TimeJSON(j.created_at)}};
  // The key already exists as null, so assigning keeps its place in the ordered output.
  if (j.last_run_at) out["last_run_at"] = base::TimeJSON(*j.last_run_at);
  if (!j.last_output.empty()) out["last_output"] = j.last_output;
  return out;
}

base::Status CreateCronJob(Querier& db, CronJob& j) {
  // With all five empty the schedule is "0 * * * *", hourly on the hour; with only hour set to "3"
  // it is "0 3 * * *", daily at three.
  DefaultIfEmpty(j.minute, "0");
  DefaultIfEmpty(j.hour, "*");
  DefaultIfEmpty(j.day, "*");
  DefaultIfEmpty(j.month, "*");
  DefaultIfEmpty(j.weekday, "*");
  // Value() binds NULL for last_run_at whatever j holds, while last_exit is taken from j.
  VT_TRY(db.Exec(fmt::format("INSERT INTO cron_jobs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?, ?)",
                             kCronColumns),
                 {j.id, j.name, j.command, j.minute, j.hour, j.day, j.month, j.weekday,
                  BoolToInt(j.active), Value(), j.last_exit, j.created_at, j.owner_id}));
  return base::Ok();
}

base::Result<CronJob> GetCronJob(Querier& db, std::string_view id) {
  CronJob j;
  VT_TRY(db.QueryRow(fmt::format("SELECT {} FROM cron_jobs WHERE id = ?", kCronColumns), {id},
                     [&](Row& r) { return ScanCronJob(r, &j); }));
  return j;
}

base::Result<std::vector<CronJob>> ListCronJobsPaged(Querier& db, int64_t offset, int64_t limit) {
  std::string sql = fmt::format("SELECT {} FROM cron_jobs ORDER BY created_at DESC", kCronColumns);
  std::vector<Value> params;
  // min caps only large limits: 500 becomes 100, but 0 and negative values pass through and mean
  // no limit.
  AppendPaging(sql, params, offset, std::min(limit, kMaxListLimit));
  return ListRows<CronJob>(db, sql, params, ScanCronJob);
}

base::Result<std::vector<CronJob>> ListActiveCronJobs(Querier& db) {
  return ListRows<CronJob>(
      db, fmt::format("SELECT {} FROM cron_jobs WHERE active = 1 ORDER BY name", kCronColumns), {},
      ScanCronJob);
}

base::Status UpdateCronJob(Querier& db, std::string_view id, const ChangeTable& changes) {
  // No check that a row matched, so an unknown id succeeds; DeleteCronJob uses ExecOne to get an
  // error instead.
  VT_TRY(db.UpdateColumns(kCronUpdate, id, changes));
  return base::Ok();
}

base::Status DeleteCronJob(Querier& db, std::string_view id) {
  return ExecOne(db, "DELETE FROM cron_jobs WHERE id = ?", {id}, "cron job not found");
}

base::Status UpdateCronJobRun(Querier& db, std::string_view id, int64_t exit_code) {
  // One statement sets both columns, so the time and exit code always belong to the same run. The
  // time comes from the Querier's clock, which tests can set.
  VT_TRY(db.Exec("UPDATE cron_jobs SET last_run_at = ?, last_exit = ? WHERE id = ?",
                 {base::FormatRFC3339(db.clock().Now()), exit_code, id}));
  return base::Ok();
}

}  // namespace vt::store
