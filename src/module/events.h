// Builders of the event-feed items that parts contribute through Part::AddEvents: backup
// archives, cron runs and stack deployments, with the type mapping each source uses. Stateless
// and safe from any thread; a source that cannot be read yields no items.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "module/part.h"
#include "shared/audit.h"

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

// The newest `max` records of the node's audit log, newest first, with the zone offset each
// was written in; empty when there is no log. The activity timelines read it.
struct AuditLine {
  shared::AuditEvent event;
  int utc_offset = 0;
};
using AuditTail = std::function<std::vector<AuditLine>(int64_t max)>;

// "ok": "success", "error": "danger", "denied": "warning", anything else "default".
std::string AuditResultType(std::string_view result);

// id, title, body, source and type always; result, actor, resource and request_id when set;
// timestamp always (RFC 3339 in the event's zone).
base::Json EventToJSON(const Event& e);

// The timeline and feed item of one audit record written `utc_offset` seconds east of UTC:
// id "audit:<ts>:<event>", title the event name (or default_title), body the detail (or
// default_body), actor the user name (or the user id).
Event AuditItem(const shared::AuditEvent& a, int utc_offset, std::string_view default_title,
                std::string_view default_body);

// Appends one AuditItem per record whose resource begins with `api_prefix` (a plain text
// prefix) or equals `resource`, in the records' order.
void AppendAuditItems(const std::vector<AuditLine>& audit, std::string_view api_prefix,
                      std::string_view resource, std::string_view default_title,
                      std::string_view default_body, std::vector<Event>& out);
// Orders a timeline newest first; items without a time (the zero time) come last.
void SortNewestFirst(std::vector<Event>& items);

Event BackupEvent(std::string_view file_name, base::Time created_at);
Event CronRunEvent(std::string_view id, std::string_view name, std::string_view command,
                   base::Time last_run, int64_t last_exit);
// One event per directory of `compose_dir` (in name order) whose "state.json" parses and has
// an RFC 3339 `deployed_at`; nothing when the directory is empty or unreadable.
std::vector<Event> ListStackEvents(const std::string& compose_dir);
// One event per stored cron job that has run (active or not); nothing when the listing fails.
std::vector<Event> CronEvents(store::Querier& db);

}  // namespace vt::module
