/*
 * Turns stored cron jobs into feed items: CronEvents lists them, drops those without a last run
 * and hands the rest to CronRunEvent, which takes its type from CronEventType.
 */
#include "cron/events.h"

#include "module/events.h"
#include "store/cron.h"

namespace vt::cron {

std::string CronEventType(int64_t last_exit) { return last_exit == 0 ? "info" : "warning"; }

module::Event CronRunEvent(std::string_view id, std::string_view name, std::string_view command,
                           base::Time last_run, int64_t last_exit) {
  return {.id = "cron:" + std::string(id),
          .title = module::FirstNonEmpty({name, command, "Cron job run"}),
          .body = "Scheduled task executed through the cron subsystem.",
          .source = "cron",
          .type = CronEventType(last_exit),
          .timestamp = last_run};
}

std::vector<module::Event> CronEvents(store::Querier& db) {
  std::vector<module::Event> events;
  auto jobs = store::ListCronJobsPaged(db, 0, 0);
  // A failed listing looks to the caller just like a store without jobs that have run.
  if (!jobs) return events;
  for (const auto& job : *jobs) {
    // Also guards the dereference of last_run_at below.
    if (!job.last_run_at) continue;
    events.push_back(CronRunEvent(job.id, job.name, job.command, *job.last_run_at, job.last_exit));
  }
  return events;
}

}  // namespace vt::cron
