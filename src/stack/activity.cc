// StackActivityEvents and StackActivityJSON, declared in stack/handlers.h.
// The stack activity timeline, built on each request from the state record and the tail of
// the audit log; nothing of it is stored.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "module/events.h"
#include "stack/handlers.h"

namespace vt::stack {

// Builds one flat list from three places: the deploy time in the record, the record's services and
// the audit lines. The list is rebuilt from its arguments alone, so two calls with the same record
// and audit lines agree.
std::vector<module::Event> StackActivityEvents(const std::string& path_name, const State& s,
                                               const std::vector<AuditLine>& audit) {
  std::vector<module::Event> items;
  // A deployed_at that does not parse, such as an empty one, yields no deployment item; the rest
  // of the timeline is still built.
  if (auto at = base::ParseRFC3339(s.deployed_at); at) {
    items.push_back({.id = "stack-deployed:" + path_name,
                     .title = "Stack deployment recorded",
                     .body = s.name + " was deployed with status " + s.status + ".",
                     .source = "stack",
                     .type = module::StatusEventType(s.status),
                     .timestamp = *at});
  }
  // Service items carry no timestamp, because the loop reads only a name and a status from each
  // entry. An empty status is shown as "unknown", but the event type is still worked out from the
  // raw value.
  for (const auto& [name, e] : s.services) {
    items.push_back({.id = "stack-service:" + path_name + ":" + name,
                     .title = name,
                     .body = "Service state is " + (e.status.empty() ? "unknown" : e.status) + ".",
                     .source = "stack_service",
                     .type = module::StatusEventType(e.status),
                     .resource = name});
  }
  module::AppendAuditItems(audit, "/api/v1/stacks/" + path_name, "stack:" + path_name,
                           "Stack audit event", "Operator activity recorded for this stack.",
                           items);
  // Sorting must come last, once all sources have been appended, since the JSON reply keeps just
  // the front of this list.
  module::SortNewestFirst(items);
  return items;
}

base::Json StackActivityJSON(const std::string& path_name, const State& s,
                             const std::vector<AuditLine>& audit) {
  const std::vector<module::Event> items = StackActivityEvents(path_name, s, audit);
  base::Json workload = base::Json::object();
  workload["kind"] = "stack";
  workload["name"] = s.name;
  workload["status"] = s.status;
  workload["deployed_at"] = s.deployed_at;
  workload["services"] = s.services.size();
  base::Json list = base::Json::array();
  int counts[3] = {0, 0, 0};  // audit, stack, stack_service
  for (size_t i = 0; i < items.size(); ++i) {
    // The reply lists at most 100 items, but the counters run over the whole timeline: with 130
    // items, "items" holds 100 and summary "count" says 130.
    if (i < 100) list.push_back(module::EventToJSON(items[i]));
    counts[0] += items[i].source == "audit";
    counts[1] += items[i].source == "stack";
    counts[2] += items[i].source == "stack_service";
  }
  base::Json summary = base::Json::object();
  summary["count"] = items.size();
  summary["audit"] = counts[0];
  summary["deploy"] = counts[1];
  summary["services"] = counts[2];
  summary["state"] = s.status;
  base::Json reply = base::Json::object();
  reply["workload"] = std::move(workload);
  reply["items"] = std::move(list);
  reply["summary"] = std::move(summary);
  return reply;
}

}  // namespace vt::stack
