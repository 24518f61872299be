/*
 * Answers the HTTP requests on services by joining two sources: the store, which keeps the
 * definition and last recorded status, and the supervisor, which knows what runs now. Rows pass
 * through AsSupervised or NotRunning before they are shown by the list, get, update and activity
 * replies, so a service the supervisor does not hold appears as stopped. Changes are validated
 * first, then written or handed to the supervisor, and an audit record follows once that step has
 * succeeded. Start, restart and stop share one closing step that stores the status, records the
 * event and replies.
 */
#include "services/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/dropped.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/pagination.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "process/environment.h"
#include "store/domains.h"
#include "store/users.h"
#include "text/validation.h"

namespace vt::services {
namespace {

// The limits are compared with size(), so they count bytes, and the limit itself is allowed: a
// command of 4096 bytes passes and one of 4097 is refused.
constexpr size_t kMaxType = 64;
constexpr size_t kMaxCommand = 4096;
constexpr size_t kMaxWorkingDir = 1024;
constexpr size_t kMaxEnv = 65536;
constexpr std::string_view kRuntimeDisabled =
    "host process runtime is disabled; enable process_runtime_enabled in Settings or set "
    "MORVEK_VANTRELL_PROCESS_RUNTIME_ENABLED=1, or deploy this workload as a Docker project";

// Returns void so that a handler can answer and leave in one statement, `return BadRequest(...)`.
void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}
void NotFound(http::ResponseWriter& w) {
  http::SendError(w, 404, "NOT_FOUND", "service not found");
}
// The doubled braces build an object with one member, such as {"status":"deleted"}, not an array.
base::Json StatusReply(std::string_view status) { return base::Json{{"status", status}}; }

// A JSON number that is a whole number within int64 (80 and 80.0, not 80.5).
bool WholeNumber(const base::Json& v, int64_t* out) {
  if (v.is_number_integer()) {
    // The library counts unsigned values as integers too. One above INT64_MAX would turn negative
    // in the conversion, so it is refused first.
    if (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX) return false;
    *out = v.get<int64_t>();
    return true;
  }
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // Casting a double outside the int64 range is undefined, so the bound 9.2e18 stays just below
  // 2^63, about 9.223e18. For 80.5 the floor is 80, which differs, so it is refused; 80.0 passes
  // and gives 80.
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.2e18) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// Decodes the create body as a service record; false when a member has the wrong type.
bool DecodeService(const base::Json& obj, store::Service* s) {
  struct Text {
    std::string_view name;
    std::string* field;
  };
  // The owner is not in these tables, so a body cannot choose it; HandleCreate takes it from the
  // session. It also replaces the id and status read here. The environment is called "env" in this
  // body but "env_json" in an update.
  const Text texts[] = {{"id", &s->id},
                        {"name", &s->name},
                        {"domain_id", &s->domain_id},
                        {"type", &s->type},
                        {"command", &s->command},
                        {"working_dir", &s->working_dir},
                        {"env", &s->env},
                        {"health_check", &s->health_check},
                        {"log_path", &s->log_path},
                        {"status", &s->status}};
  for (const Text& t : texts) {
    // Stops at the first wrong type and leaves the record partly filled, so the caller must drop
    // it on false.
    if (!http::ReadTextMember(obj, t.name, t.field)) return false;
  }
  struct Int {
    std::string_view name;
    int64_t* field;
  };
  const Int ints[] = {{"port", &s->port},
                      {"max_restarts", &s->max_restarts},
                      {"health_port", &s->health_port},
                      {"memory_limit_mb", &s->memory_limit_mb},
                      {"pid", &s->pid}};
  for (const Int& i : ints) {
    if (!http::ReadIntMember(obj, i.name, i.field)) return false;
  }
  if (!http::ReadBoolMember(obj, "auto_restart", &s->auto_restart)) return false;
  // A null limit counts as absent and keeps the record's default. Whole and fractional numbers are
  // both accepted.
  if (const base::Json* v = base::FindMember(obj, "cpu_limit"); v != nullptr && !v->is_null()) {
    if (!v->is_number()) return false;
    s->cpu_limit = v->get<double>();
  }
  return true;
}

// A stored service that the supervisor does not hold runs nowhere (the supervisor's table starts
// empty with every run of the node), whatever status the store last recorded.
store::Service NotRunning(store::Service svc) {
  // Works on its own copy, so the caller's row and the stored one keep the recorded status.
  svc.status = "stopped";
  svc.pid = 0;
  return svc;
}

base::Status DomainExists(store::Querier& db, std::string_view id) {
  auto domain = store::GetDomain(db, id);
  // The outer test is a failed lookup, the inner one a lookup that found no row. Both give the
  // same error, which the handlers send as 400.
  if (!domain || !domain->has_value()) {
    return base::InvalidArgument("invalid domain_id: domain not found");
  }
  return {};
}

// The environment's names against the denylist (the supervisor checks again at start).
base::Status CheckEnvNames(std::string_view env_text) {
  // The text goes through ParseEnv first, so the check sees just the pairs that a start would hand
  // to the process.
  return process::ValidateEnv(ParseEnv(env_text));
}

}  // namespace

// Never fails: text that does not parse or is not an object gives an empty map, and members that
// are not text are skipped. So {"A":"1","B":2} gives only A. Callers that must refuse such input
// have to check it themselves, as ValidateServiceUpdates does.
std::map<std::string, std::string> ParseEnv(std::string_view text) {
  std::map<std::string, std::string> env;
  if (text.empty() || text == "{}") return env;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return env;
  for (const auto& [k, v] : parsed->items()) {
    if (v.is_string()) env[k] = v.get<std::string>();
  }
  return env;
}

// Turns the stored row into what the supervisor starts. It is built anew for each start, so an
// edited row takes effect with the next start, while a restart does not come through here.
process::Service Definition(const store::Service& s) {
  process::Service def = process::ServiceFrom(s.id, s.name, s, ParseEnv(s.env));
  def.owner = s.owner_id;
  return def;
}

// Checks a partial update: a member that is absent is not looked at. All type checks come before
// the value checks because get<std::string>() throws on another type, so the later blocks rely on
// the earlier ones. The texts in the first list may not be null; domain_id may.
base::Status ValidateServiceUpdates(const base::Json& c) {
  // Types first: the store could not read back a record whose column holds another type.
  for (std::string_view key :
       {"name", "type", "command", "working_dir", "env_json", "health_check", "log_path"}) {
    auto it = c.find(std::string(key));
    if (it != c.end() && !it->is_string()) {
      return base::InvalidArgument(fmt::format("{} must be a text", key));
    }
  }
  if (auto it = c.find("domain_id"); it != c.end() && !it->is_string() && !it->is_null()) {
    return base::InvalidArgument("domain_id must be a text or null");
  }
  // The value is thrown away here, as only the kind matters: 80 and 80.0 pass, 80.5 and "80" do
  // not.
  for (std::string_view key : {"port", "max_restarts", "health_port", "memory_limit_mb"}) {
    int64_t v = 0;
    auto it = c.find(std::string(key));
    if (it != c.end() && !WholeNumber(*it, &v)) {
      return base::InvalidArgument(fmt::format("{} must be an integer", key));
    }
  }
  if (auto it = c.find("cpu_limit"); it != c.end() && !it->is_number()) {
    return base::InvalidArgument("cpu_limit must be a number");
  }
  if (auto it = c.find("auto_restart"); it != c.end() && !it->is_boolean()) {
    return base::InvalidArgument("auto_restart must be true or false");
  }
  if (auto it = c.find("name"); it != c.end()) {
    VT_TRY(text::ValidateName(it->get<std::string>(), "Service name"));
  }
  // An empty command skips the checks, so an update can clear it. The name above has no such
  // exception and always goes to ValidateName.
  if (auto it = c.find("command"); it != c.end() && !it->get<std::string>().empty()) {
    const std::string cmd = it->get<std::string>();
    if (cmd.size() > kMaxCommand) {
      return base::InvalidArgument(
          fmt::format("command exceeds maximum length of {} characters", kMaxCommand));
    }
    if (base::Status st = text::ValidateServiceCommand(cmd); !st) {
      return base::Wrap(st.error(), "invalid command");
    }
  }
  if (auto it = c.find("working_dir"); it != c.end() && !it->get<std::string>().empty()) {
    const std::string dir = it->get<std::string>();
    if (dir.size() > kMaxWorkingDir) {
      return base::InvalidArgument(
          fmt::format("working_dir exceeds maximum length of {} characters", kMaxWorkingDir));
    }
    // This is a plain text search, so it refuses "/srv/../etc" and also a harmless name such as
    // "/srv/a..b".
    if (dir.find("..") != std::string::npos) {
      return base::InvalidArgument("working_dir contains invalid character sequence: ..");
    }
  }
  if (auto it = c.find("port"); it != c.end()) {
    int64_t port = 0;
    // The result can be ignored because the loop above has already refused anything that is not a
    // whole number. Port 0 and 65535 pass; -1 and 65536 do not.
    WholeNumber(*it, &port);
    if (port < 0 || port > 65535) return base::InvalidArgument("port must be between 0 and 65535");
  }
  if (auto it = c.find("env_json"); it != c.end()) {
    const std::string env = it->get<std::string>();
    // Measured before parsing, so an oversized text is never parsed.
    if (env.size() > kMaxEnv) {
      return base::InvalidArgument(
          fmt::format("env exceeds maximum length of {} characters", kMaxEnv));
    }
    // Empty text and "{}" both mean no environment, just as in ParseEnv.
    if (!env.empty() && env != "{}") {
      auto parsed = base::ParseJSON(env);
      if (!parsed) return base::Wrap(parsed.error(), "invalid env_json");
      if (!parsed->is_object()) {
        return base::InvalidArgument("invalid env_json: the value is not a JSON object");
      }
      // ParseEnv would drop such a member without a word and the service would start without it,
      // so the update is refused and names the key.
      for (const auto& [k, v] : parsed->items()) {
        if (!v.is_string()) {
          return base::InvalidArgument(
              fmt::format("invalid env_json: the value of {} is not a text", base::Quote(k)));
        }
      }
      // Must come after the shape checks: ParseEnv turns unreadable text into an empty map, which
      // has no names to object to.
      VT_TRY(CheckEnvNames(env));
    }
  }
  return {};
}

// The config callback and the audit tail may both be empty; RuntimeEnabled and HandleActivity test
// them before each call.
Handler::Handler(store::Querier& store, process::Supervisor& supervisor, ConfigFn cfg,
                 const base::Clock& clock, module::AuditSink& audit, module::AuditTail audit_tail)
    : store_(store),
      supervisor_(supervisor),
      cfg_(std::move(cfg)),
      clock_(clock),
      audit_(audit),
      audit_tail_(std::move(audit_tail)) {}

// Derives a timeline from the row's time stamps, the domain and the audit lines, as no event list
// is stored for it. Each id joins a fixed prefix to the service id, so the same entry keeps its id
// from one request to the next. The caller passes a null domain when there is none.
std::vector<module::Event> ServiceActivityEvents(const store::Service& svc,
                                                 const store::Domain* domain,
                                                 const std::vector<module::AuditLine>& audit) {
  std::vector<module::Event> items;
  const std::string status_type = module::StatusEventType(svc.status);
  if (!svc.created_at.IsZero()) {
    items.push_back({.id = "service-created:" + svc.id,
                     .title = "Service created",
                     .body = svc.name + " was registered as a " + svc.type + " workload.",
                     .source = "service",
                     .type = "info",
                     .timestamp = svc.created_at});
  }
  // Equal stamps mean the row has not changed since it was created. A row created and updated at
  // 10:00 gives "created" and the status entry; one updated at 10:05 gives "updated" as well.
  if (!svc.updated_at.IsZero() && svc.updated_at != svc.created_at) {
    items.push_back({.id = "service-updated:" + svc.id,
                     .title = "Service updated",
                     .body = "Service configuration or runtime state changed.",
                     .source = "service",
                     .type = status_type,
                     .timestamp = svc.updated_at});
  }
  if (!svc.updated_at.IsZero()) {
    const char* title = svc.status == "running"   ? "Service is running"
                        : svc.status == "stopped" ? "Service is stopped"
                                                  : "Service state recorded";
    items.push_back(
        {.id = "service-status:" + svc.id,
         .title = title,
         .body = "Current runtime status is " + (svc.status.empty() ? "unknown" : svc.status) + ".",
         .source = "service",
         .type = status_type,
         .timestamp = svc.updated_at});
  }
  // The entry carries the domain's creation time, so it can sort below the creation of the service
  // itself.
  if (domain != nullptr) {
    items.push_back({.id = "service-route:" + svc.id,
                     .title = "Route target assigned",
                     .body = "Service is associated with domain " + domain->name + ".",
                     .source = "routing",
                     .type = "info",
                     .resource = domain->name,
                     .timestamp = domain->created_at});
  }
  // The path and the resource text identify the audit lines of this service. The second must keep
  // the form that Handler::Audit writes, "service:" and the id.
  module::AppendAuditItems(audit, "/api/v1/services/" + svc.id, "service:" + svc.id,
                           "Service audit event", "Operator activity recorded for this service.",
                           items);
  // The entries were added by kind, not by time. ServiceActivityJSON relies on this order for its
  // cut and for the newest entry.
  module::SortNewestFirst(items);
  return items;
}

// Expects the items newest first, as ServiceActivityEvents returns them.
base::Json ServiceActivityJSON(const store::Service& svc, const std::vector<module::Event>& items) {
  base::Json workload = base::Json::object();
  workload["kind"] = "service";
  workload["id"] = svc.id;
  workload["name"] = svc.name;
  workload["status"] = svc.status;
  workload["type"] = svc.type;
  workload["port"] = svc.port;
  base::Json list = base::Json::array();
  int audit = 0, lifecycle = 0, routing = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Only the list is cut, to the 100 newest; the counters go on. With 130 items the reply lists
    // 100 and reports a count of 130.
    if (i < 100) list.push_back(module::EventToJSON(items[i]));
    // Each comparison adds 1 when it holds and 0 otherwise.
    audit += items[i].source == "audit";
    lifecycle += items[i].source == "service";
    routing += items[i].source == "routing";
  }
  base::Json summary = base::Json::object();
  summary["count"] = items.size();
  summary["audit"] = audit;
  summary["lifecycle"] = lifecycle;
  summary["routing"] = routing;
  // Holds the source of the newest item, such as "audit", or an empty text when there are no
  // items, where front() would be undefined.
  summary["runtime_state"] = items.empty() ? std::string() : items.front().source;
  base::Json reply = base::Json::object();
  reply["workload"] = std::move(workload);
  reply["items"] = std::move(list);
  reply["summary"] = std::move(summary);
  return reply;
}

void Handler::HandleActivity(http::ResponseWriter& w, http::Request& r) {
  auto svc = store::GetService(store_, r.PathValue("id"));
  if (!svc) {
    http::SendError(w, 404, "NOT_FOUND", "service not found");
    return;
  }
  // The domain is optional detail: if it is gone or cannot be read, the reply just lacks the route
  // entry.
  std::optional<store::Domain> domain;
  if (!svc->domain_id.empty()) {
    if (auto d = store::GetDomain(store_, svc->domain_id); d && d->has_value()) domain = **d;
  }
  // Without an audit tail the timeline is built from the row and domain alone.
  const std::vector<module::AuditLine> audit =
      audit_tail_ ? audit_tail_(300) : std::vector<module::AuditLine>{};
  // Applied before the events are built, so their titles agree with the supervisor. It moves the
  // row out of svc, so the use of domain_id has to stay above.
  const store::Service now = AsSupervised(std::move(*svc));
  const auto items = ServiceActivityEvents(now, domain ? &*domain : nullptr, audit);
  http::SendJSON(w, 200, ServiceActivityJSON(now, items));
}

// The condition is evaluated before either branch moves svc, so reading svc.id is fine. A service
// that is held keeps the status from its row.
store::Service Handler::AsSupervised(store::Service svc) const {
  return supervisor_.GetStatus(svc.id) ? std::move(svc) : NotRunning(std::move(svc));
}

// The text check gives the same message as an update's validation; the supervisor then decides
// whether the directory suits this owner. Callers pass the service's owner, which need not be the
// user making the request.
base::Status Handler::CheckWorkingDir(const std::string& dir, std::string_view owner) const {
  if (dir.empty()) return {};  // the node's own directory
  if (dir.find("..") != std::string::npos) {
    return base::InvalidArgument("working_dir contains invalid character sequence: ..");
  }
  return supervisor_.CheckWorkingDir(dir, owner);
}

bool Handler::RuntimeEnabled() const {
  // Asked on every call, so the answer follows the configuration the callback returns at that
  // moment. No callback or a null configuration counts as disabled. The shared pointer keeps the
  // configuration alive while it is read.
  std::shared_ptr<const config::Config> c = cfg_ ? cfg_() : nullptr;
  return c != nullptr && c->process_runtime_enabled;
}

// The result is fixed to "ok", so call this only after the action has succeeded; the handlers
// return earlier on an error and write no record here.
void Handler::Audit(const http::Request& r, std::string_view event, std::string_view id,
                    std::string_view detail) {
  audit_.Record(r, event, fmt::format("service:{}", id), "ok", detail);
}

void Handler::HandleList(http::ResponseWriter& w, http::Request& r) {
  const http::Pagination page = http::ParsePagination(r);
  auto services = store::ListServicesPaged(store_, page.Offset(), page.per_page);
  if (!services) return http::SendErrorAs(w, 500, "INTERNAL_ERROR", services.error());
  auto total = store::CountServices(store_);
  if (!total) return http::SendErrorAs(w, 500, "INTERNAL_ERROR", total.error());
  // Fetches the supervisor's table once and indexes it by id, instead of asking for each row of
  // the page.
  std::map<std::string, process::Status> live;
  // std::move is only a cast; the move itself happens in the assignment, after live[s.id] has read
  // the id.
  for (process::Status& s : supervisor_.ListStatus()) live[s.id] = std::move(s);
  base::Json items = base::Json::array();
  for (const store::Service& svc : *services) {
    auto it = live.find(svc.id);
    const bool held = it != live.end();
    base::Json item = store::ToJSON(held ? svc : NotRunning(svc));
    // Supplies the live fields for a service that is not held. It is a named object so that the
    // reference below can bind to either choice without a copy.
    const process::Status none{.status = "stopped"};
    const process::Status& s = held ? it->second : none;
    // The live values are set after the row was turned into JSON, so the supervisor's pid replaces
    // the stored one.
    item["svc_status"] = s.status;
    item["pid"] = s.pid;
    item["uptime"] = s.uptime;
    item["healthy"] = s.healthy;
    item["cpu_percent"] = s.cpu_percent;
    item["mem_mb"] = s.mem_mb;
    item["error"] = s.error;
    items.push_back(std::move(item));
  }
  http::SendJSON(w, 200,
                 base::Json{{"items", std::move(items)},
                            {"total", *total},
                            {"page", page.page},
                            {"per_page", page.per_page}});
}

// Runs the checks on the body first, then those that need the supervisor or the store, and writes
// last, so a refused request leaves no row. If reading the row back fails, the reply uses the
// values just written, since the service does exist by then.
void Handler::HandleCreate(http::ResponseWriter& w, http::Request& r) {
  store::Service svc;
  auto body = http::ParseObjectBody(r);
  if (!body || !DecodeService(body->is_null() ? base::Json::object() : *body, &svc)) {
    return BadRequest(w, "invalid JSON");
  }
  if (base::Status st = text::ValidateName(svc.name, "Service name"); !st) {
    return BadRequest(w, st.error().message());
  }
  if (svc.type.empty()) return BadRequest(w, "type is required");
  if (svc.type.size() > kMaxType) {
    return BadRequest(w, fmt::format("type exceeds maximum length of {} characters", kMaxType));
  }
  if (svc.command.size() > kMaxCommand) return BadRequest(w, "command exceeds maximum length");
  // A command the start would refuse is refused here, as an update refuses it.
  if (!svc.command.empty()) {
    if (base::Status st = text::ValidateServiceCommand(svc.command); !st) {
      return BadRequest(w, "invalid command: " + st.error().message());
    }
  }
  if (svc.working_dir.size() > kMaxWorkingDir) {
    return BadRequest(w, "working_dir exceeds maximum length");
  }
  if (svc.env.size() > kMaxEnv) return BadRequest(w, "env exceeds maximum length");
  if (base::Status st = CheckEnvNames(svc.env); !st) return BadRequest(w, st.error().message());
  // The service runs as the host account recorded for its creator.
  svc.owner_id = module::SessionUserID(r);
  // Needs the owner set just above, because the directory is judged for that account.
  if (base::Status st = CheckWorkingDir(svc.working_dir, svc.owner_id); !st) {
    return BadRequest(w, st.error().message());
  }
  // A limit of 0 or below means no limit. With a limit of 5, a user who owns 4 services may create
  // the fifth, and the next request gets 403.
  if (auto owner = store::GetUserByID(store_, svc.owner_id); owner && owner->max_services > 0) {
    auto mine = store::CountServicesOfOwner(store_, svc.owner_id);
    if (!mine) return http::SendErrorFor(w, mine.error(), "failed to count services");
    if (*mine >= owner->max_services) {
      return http::SendError(w, 403, "FORBIDDEN",
                             fmt::format("service limit reached ({})", owner->max_services));
    }
  }
  if (!svc.domain_id.empty()) {
    if (base::Status st = DomainExists(store_, svc.domain_id); !st) {
      return BadRequest(w, st.error().message());
    }
  }
  // The generated id replaces whatever id the body carried.
  auto id = crypto::GenerateID();
  if (!id) return http::SendInternalError(w, "failed to generate service ID", id.error());
  svc.id = std::move(*id);
  // Creating a service starts nothing, so a status sent in the body is overwritten.
  svc.status = "stopped";
  if (base::Status st = store::CreateService(store_, svc); !st) {
    return http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
  }
  // The reply shows the stored stamps.
  if (auto stored = store::GetService(store_, svc.id)) svc = std::move(*stored);
  Audit(r, "service_create", svc.id, "service created: " + svc.name);
  http::SendJSON(w, 201, store::ToJSON(svc));
}

void Handler::HandleGet(http::ResponseWriter& w, http::Request& r) {
  auto svc = store::GetService(store_, r.PathValue("id"));
  if (!svc) return NotFound(w);
  http::SendJSON(w, 200, store::ToJSON(AsSupervised(std::move(*svc))));
}

// Changes the stored row and leaves a running process alone. The supervisor keeps the definition
// it holds, so new settings apply with the next start, not with a restart.
void Handler::HandleUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto body = http::ParseObjectBody(r);
  if (!body) return BadRequest(w, "invalid JSON");
  base::Json changes = body->is_null() ? base::Json::object() : std::move(*body);
  // Dropped silently rather than refused, so a client may send back the whole object it received.
  for (const char* key : {"id", "created_at", "updated_at"}) changes.erase(key);
  // A non-empty text must name an existing domain. An empty text or null detaches the service and
  // is stored as null. Any other type passes through here and is refused by
  // ValidateServiceUpdates.
  if (auto it = changes.find("domain_id"); it != changes.end()) {
    if (it->is_string() && !it->get<std::string>().empty()) {
      if (base::Status st = DomainExists(store_, it->get<std::string>()); !st) {
        return BadRequest(w, st.error().message());
      }
    } else if (it->is_string() || it->is_null()) {
      *it = nullptr;
    }
  }
  // Has to run before the directory check, which reads working_dir as a text and would throw on
  // another type.
  if (base::Status st = ValidateServiceUpdates(changes); !st) {
    return BadRequest(w, st.error().message());
  }
  if (auto it = changes.find("working_dir"); it != changes.end()) {
    // The row is loaded for its owner: the directory must suit the account the service runs as,
    // not the user who sends the update.
    auto current = store::GetService(store_, id);
    if (!current) return NotFound(w);
    if (base::Status st = CheckWorkingDir(it->get<std::string>(), current->owner_id); !st) {
      return BadRequest(w, st.error().message());
    }
  }
  auto table = store::ChangesFromJSON(changes);
  if (!table) return http::SendErrorAs(w, 500, "INTERNAL_ERROR", table.error());
  if (base::Status st = store::UpdateService(store_, id, *table); !st) {
    return http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
  }
  // An id without a row changes nothing: nothing to show and nothing to record.
  auto svc = store::GetService(store_, id);
  if (!svc) return NotFound(w);
  Audit(r, "service_update", id, "service configuration updated");
  http::SendJSON(w, 200, store::ToJSON(AsSupervised(std::move(*svc))));
}

// Asks the supervisor to stop the service before the row goes. If the delete then fails, the row
// remains and the service can be started again.
void Handler::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  (void)supervisor_.StopService(id);  // a service the supervisor does not hold is no error
  if (base::Status st = store::DeleteService(store_, id); !st) {
    return http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
  }
  Audit(r, "service_delete", id, "service deleted");
  http::SendJSON(w, 200, StatusReply("deleted"));
}

// Shared end of start, restart and stop, reached once the supervisor has agreed. The stored status
// and the reply differ on purpose of wording: a start stores "running" but answers "starting". The
// pid is stored as 0, and the list shows the supervisor's own.
void Handler::Accepted(http::ResponseWriter& w, const http::Request& r, const std::string& id,
                       std::string_view stored, std::string_view event, std::string_view detail,
                       std::string_view reply) {
  // A failed write keeps the answer.
  base::DropError("service status", store::UpdateServiceStatus(store_, id, stored, 0));
  Audit(r, event, id, detail);
  http::SendJSON(w, 200, StatusReply(reply));
}

// An unknown id answers 404 even while the runtime is disabled, since the row is looked up first.
// A restart needs the row only for that check.
void Handler::Launch(http::ResponseWriter& w, http::Request& r, bool restart) {
  const std::string id = r.PathValue("id");
  auto svc = store::GetService(store_, id);
  if (!svc) return NotFound(w);
  if (!RuntimeEnabled()) return http::SendError(w, 403, "FORBIDDEN", kRuntimeDisabled);
  // A restart reuses the definition the supervisor holds; a start takes the stored one.
  const base::Status st =
      restart ? supervisor_.RestartService(id) : supervisor_.StartService(Definition(*svc));
  // A refusal by the supervisor ends here with its message, so neither the status nor an audit
  // record is written.
  if (!st) return BadRequest(w, st.error().message());
  if (restart) {
    return Accepted(w, r, id, "running", "service_restart", "service restart requested",
                    "restarting");
  }
  Accepted(w, r, id, "running", "service_start", "service start requested", "starting");
}

void Handler::HandleStart(http::ResponseWriter& w, http::Request& r) { Launch(w, r, false); }
void Handler::HandleRestart(http::ResponseWriter& w, http::Request& r) { Launch(w, r, true); }

// Does not ask RuntimeEnabled, so services that still run can be stopped after the runtime was
// switched off.
void Handler::HandleStop(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (base::Status st = supervisor_.StopService(id); !st) {
    return BadRequest(w, st.error().message());
  }
  Accepted(w, r, id, "stopped", "service_stop", "service stop requested", "stopped");
}

// Every route keeps a reference to h, so the handler must outlive the registrar's routes.
void RegisterRoutes(module::RouteRegistrar& routes, Handler& h) {
  using module::ChainKind;
  // Turns a member function into a route handler. The method pointer is captured by value because
  // the parameter is gone once bind returns; h refers to the object passed to RegisterRoutes.
  auto bind = [&h](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [&h, method](http::ResponseWriter& w, http::Request& r) { (h.*method)(w, r); };
  };
  // Routes that only read ask for the first permission, those that change or control a service for
  // the second.
  constexpr std::string_view kView = "view_services";
  constexpr std::string_view kManage = "manage_services";
  routes.Add("GET /api/v1/services", ChainKind::kViewer, std::string(kView),
             bind(&Handler::HandleList));
  routes.Add("POST /api/v1/services", ChainKind::kMutationJSON, std::string(kManage),
             bind(&Handler::HandleCreate));
  routes.Add("GET /api/v1/services/{id}", ChainKind::kViewer, std::string(kView),
             bind(&Handler::HandleGet));
  routes.Add("GET /api/v1/services/{id}/activity", ChainKind::kViewer, std::string(kView),
             bind(&Handler::HandleActivity));
  routes.Add("PUT /api/v1/services/{id}", ChainKind::kMutationJSON, std::string(kManage),
             bind(&Handler::HandleUpdate));
  routes.Add("DELETE /api/v1/services/{id}", ChainKind::kMutation, std::string(kManage),
             bind(&Handler::HandleDelete));
  // Start, stop and restart read no body but keep the JSON content-type check.
  routes.Add("POST /api/v1/services/{id}/start", ChainKind::kMutationJSON, std::string(kManage),
             bind(&Handler::HandleStart));
  routes.Add("POST /api/v1/services/{id}/stop", ChainKind::kMutationJSON, std::string(kManage),
             bind(&Handler::HandleStop));
  routes.Add("POST /api/v1/services/{id}/restart", ChainKind::kMutationJSON, std::string(kManage),
             bind(&Handler::HandleRestart));
  routes.Add("GET /api/v1/services/{id}/logs", ChainKind::kViewer, std::string(kView),
             bind(&Handler::HandleLogs));
}

}  // namespace vt::services
