// The cron jobs' items of the event feed: one per stored job that has run, timed by its last
// run and typed by that run's exit code. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "module/part.h"

namespace vt::store {
class Querier;
}

namespace vt::cron {

// "info" for exit code 0, "warning" otherwise.
std::string CronEventType(int64_t last_exit);

// id "cron:<job id>", title the job's name (else its command, else "Cron job run").
module::Event CronRunEvent(std::string_view id, std::string_view name, std::string_view command,
                           base::Time last_run, int64_t last_exit);

// One CronRunEvent per stored job that has run (active or not), in the listing's order;
// nothing when the listing fails.
std::vector<module::Event> CronEvents(store::Querier& db);

}  // namespace vt::cron
