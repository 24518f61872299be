// The vocabulary of the event feed and the activity timelines, shared by every source: the
// item's JSON, the item of an audit record, the status-to-type mapping of workloads and the one
// newest-first order. The items themselves come from the parts (Part::AddEvents), each building
// its own from the records it owns; nothing here reads a subsystem's records. Stateless and
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "base/json.h"
#include "module/part.h"

namespace vt::module {

// The first text that is not empty; "" when all are.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// The item type of a workload's status (a stack, a stack's service, a supervised service):
// "error"/"failed": "danger"; "healthy"/"running"/"deployed": "success"; else "warning".
std::string StatusEventType(std::string_view status);

// The newest `max` records of the node's audit log, newest first, with the zone offset each
// was written in; empty when there is no log. The activity timelines read it.
struct AuditLine {
  audit::AuditEvent event;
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
Event AuditItem(const audit::AuditEvent& a, int utc_offset, std::string_view default_title,
                std::string_view default_body);

// Appends one AuditItem per record whose resource begins with `api_prefix` (a plain text
// prefix) or equals `resource`, in the records' order.
void AppendAuditItems(const std::vector<AuditLine>& audit, std::string_view api_prefix,
                      std::string_view resource, std::string_view default_title,
                      std::string_view default_body, std::vector<Event>& out);
// The one order of the feed and of every timeline: later instants first; items without a time
// (the zero time) come last; items of one instant keep the order in which they were gathered.
void SortNewestFirst(std::vector<Event>& items);

}  // namespace vt::module
