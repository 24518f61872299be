// Builders of the event-feed items that parts contribute through Part::AddEvents: backup
// archives, cron runs and stack deployments, with the type mapping each source uses. Stateless
// and safe from any thread; a source that cannot be read yields no items.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "module/part.h"

namespace vt::store {
class Querier;
}

namespace vt::module {

// The first text that is not empty; "" when all are.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// "info" for exit code 0, "warning" otherwise.
std::string CronEventType(int64_t last_exit);
// "error"/"failed": "danger"; "healthy"/"running"/"deployed": "success"; else "warning".
std::string StackEventType(std::string_view status);

Event BackupEvent(std::string_view file_name, base::Time created_at);
Event CronRunEvent(std::string_view id, std::string_view name, std::string_view command,
                   base::Time last_run, int64_t last_exit);
// One event per directory of `compose_dir` (in name order) whose "state.json" parses and has
// an RFC 3339 `deployed_at`; nothing when the directory is empty or unreadable.
std::vector<Event> ListStackEvents(const std::string& compose_dir);
// One event per stored cron job that has run (active or not); nothing when the listing fails.
std::vector<Event> CronEvents(store::Querier& db);

}  // namespace vt::module
