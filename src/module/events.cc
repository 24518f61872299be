#include "module/events.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "store/cron.h"

namespace vt::module {

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string CronEventType(int64_t last_exit) { return last_exit == 0 ? "info" : "warning"; }

std::string StackEventType(std::string_view status) {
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
  j["timestamp"] = base::FormatRFC3339NanoAt(e.timestamp, e.utc_offset);
  return j;
}

Event AuditItem(const shared::AuditEvent& a, int utc_offset, std::string_view default_title,
                std::string_view default_body) {
  Event e;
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
    if (!base::StartsWith(res, api_prefix) && res != resource) continue;
    out.push_back(AuditItem(line.event, line.utc_offset, default_title, default_body));
  }
}

void SortNewestFirst(std::vector<Event>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Event& a, const Event& b) { return b.timestamp < a.timestamp; });
}

Event BackupEvent(std::string_view file_name, base::Time created_at) {
  return {.id = "backup:" + std::string(file_name),
          .title = std::string(file_name),
          .body = "Restore point visible through the backup subsystem.",
          .source = "backup",
          .type = "success",
          .timestamp = created_at};
}

Event CronRunEvent(std::string_view id, std::string_view name, std::string_view command,
                   base::Time last_run, int64_t last_exit) {
  return {.id = "cron:" + std::string(id),
          .title = FirstNonEmpty({name, command, "Cron job run"}),
          .body = "Scheduled task executed through the cron subsystem.",
          .source = "cron",
          .type = CronEventType(last_exit),
          .timestamp = last_run};
}

std::vector<Event> ListStackEvents(const std::string& compose_dir) {
  std::vector<Event> events;
  if (compose_dir.empty()) return events;
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (std::filesystem::directory_iterator it(compose_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back(it->path());
  }
  if (ec) return {};
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto text = base::ReadFile((dir / "state.json").string());
    if (!text) continue;
    auto state = base::ParseJSON(*text);
    if (!state || !state->is_object()) continue;
    auto text_of = [&](const char* key) {
      auto it = state->find(key);
      return it != state->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string deployed_at = text_of("deployed_at");
    if (deployed_at.empty()) continue;
    auto when = base::ParseRFC3339(deployed_at);
    if (!when) continue;
    const std::string name = text_of("name");
    Event e{.id = "stack:" + name,
            .title = name,
            .body = "Stack deployment visible through stored deployment state.",
            .source = "stack",
            .type = StackEventType(text_of("status")),
            .timestamp = *when};
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<Event> CronEvents(store::Querier& db) {
  std::vector<Event> events;
  auto jobs = store::ListCronJobsPaged(db, 0, 0);
  if (!jobs) return events;
  for (const auto& job : *jobs) {
    if (!job.last_run_at) continue;
    events.push_back(CronRunEvent(job.id, job.name, job.command, *job.last_run_at, job.last_exit));
  }
  return events;
}

}  // namespace vt::module
