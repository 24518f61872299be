/*
 * Turns audit records into feed items, renders items as JSON and orders them. AppendAuditItems
 * filters the records and hands each match to AuditItem, which fills gaps with the caller's
 * defaults; sorting is a separate step for the caller once its items are gathered.
 */
#include "module/events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace vt::module {

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    // Returns a copy, so the listed views need to live only through the call.
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string StatusEventType(std::string_view status) {
  if (status == "error" || status == "failed") return "danger";
  if (status == "healthy" || status == "running" || status == "deployed") return "success";
  return "warning";
}

std::string AuditResultType(std::string_view result) {
  if (result == "ok") return "success";
  if (result == "error") return "danger";
  if (result == "denied") return "warning";
  return "default";
}

base::Json EventToJSON(const Event& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["body"] = e.body;
  j["source"] = e.source;
  j["type"] = e.type;
  if (!e.result.empty()) j["result"] = e.result;
  if (!e.actor.empty()) j["actor"] = e.actor;
  if (!e.resource.empty()) j["resource"] = e.resource;
  if (!e.request_id.empty()) j["request_id"] = e.request_id;
  // The offset shapes only the printed text; sorting compares the timestamp itself.
  j["timestamp"] = base::FormatRFC3339NanoAt(e.timestamp, e.utc_offset);
  return j;
}

Event AuditItem(const audit::AuditEvent& a, int utc_offset, std::string_view default_title,
                std::string_view default_body) {
  Event e;
  // The offset is part of the id's text, so the same record must be given the same offset each
  // time to keep its id.
  e.id = "audit:" + base::FormatRFC3339NanoAt(a.timestamp, utc_offset) + ":" + a.event;
  e.title = FirstNonEmpty({a.event, default_title});
  e.body = FirstNonEmpty({a.detail, default_body});
  e.source = "audit";
  e.type = AuditResultType(a.result);
  e.result = a.result;
  e.actor = FirstNonEmpty({a.username, a.user_id});
  e.resource = a.resource;
  e.request_id = a.request_id;
  e.timestamp = a.timestamp;
  e.utc_offset = utc_offset;
  return e;
}

void AppendAuditItems(const std::vector<AuditLine>& audit, std::string_view api_prefix,
                      std::string_view resource, std::string_view default_title,
                      std::string_view default_body, std::vector<Event>& out) {
  for (const AuditLine& line : audit) {
    const std::string& res = line.event.resource;
    // A record matching both ways is still added once.
    if (!base::StartsWith(res, api_prefix) && res != resource) continue;
    out.push_back(AuditItem(line.event, line.utc_offset, default_title, default_body));
  }
}

void SortNewestFirst(std::vector<Event>& items) {
  // The comparison is strict because equal instants must not count as ordered; times 5, 9, 5
  // become 9 and then both 5s in their gathered order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Event& a, const Event& b) { return b.timestamp < a.timestamp; });
}

}  // namespace vt::module
