/*
 * Turns requests for cron jobs into store and scheduler calls, and their results into JSON
 * replies. A body passes ObjectBody and then a decoder for create or update; commands and
 * schedules are validated before a write, and a failed step sends its error and returns. Replies
 * start from store::ToJSON, and the list and read handlers add the scheduler's live data by job
 * id. Command output goes through SanitizeCronOutput before it enters a reply. The order of the
 * two field tables ties decoded bodies, job members and validator arguments together by index.
 */
#include "cron/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "cron/audit_specs.h"
#include "cron/expression.h"
#include "cron/runner.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "store/cron.h"
#include "text/sanitize.h"
#include "text/validation.h"

namespace vt::cron {
namespace {

// The order is that of ValidateCronExpression's parameters and of the pointer arrays in
// HandleCreate and HandleUpdate, which share its indexes. Reordering one alone would put values
// into the wrong fields.
constexpr std::array<std::string_view, 5> kScheduleFields = {"minute", "hour", "day", "month",
                                                             "weekday"};
// Name and command come first, so entry i of kScheduleFields is entry i + 2 here; HandleCreate
// relies on that shift. The table also limits which text members an update passes on to the store.
constexpr std::array<std::string_view, 7> kTextFields = {"name", "command", "minute", "hour",
                                                         "day",  "month",   "weekday"};

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

void NotFound(http::ResponseWriter& w) {
  http::SendError(w, 404, "NOT_FOUND", "cron job not found");
}

// The body as a JSON object ("null" reads as an empty one); nothing when it did not arrive
// whole or holds another kind of value.
std::optional<base::Json> ObjectBody(const http::Request& r) {
  if (!r.body_status) return std::nullopt;
  auto parsed = base::ParseJSON(r.body);
  if (!parsed) return std::nullopt;
  // The decoders then simply find no members: a create goes on to the name check with an empty
  // name instead of failing as invalid JSON.
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return std::nullopt;
  // The explicit move is needed to avoid a copy, as the value lies inside `parsed` and is not
  // itself the returned variable.
  return std::move(*parsed);
}

// A time with the host's local offset, as schedules are read in local time.
base::Json LocalTimeJSON(base::Time t) {
  int offset = 0;
  // Called only for the offset in force at `t`, not the present one. A list of runs that crosses a
  // clock change therefore shows both offsets.
  base::LocalCivil(t, &offset);
  return base::FormatRFC3339NanoAt(t, offset);
}

// No next run becomes an explicit null, so the key stays in the reply.
base::Json NextRunJSON(const std::optional<base::Time>& t) {
  return t ? LocalTimeJSON(*t) : base::Json(nullptr);
}

// The latest run's duration as text; null before the first run since start-up.
base::Json DurationJSON(const std::optional<base::Duration>& d) {
  return d ? base::Json(base::FormatDuration(*d)) : base::Json(nullptr);
}

// Joins the texts as stored, in crontab order, without normalizing them.
std::string Expression(const store::CronJob& j) {
  return base::Join({j.minute, j.hour, j.day, j.month, j.weekday}, " ");
}

// The create body: members matched without regard to case, unknown ones ignored; a member of
// the wrong type makes the body unreadable.
struct CreateBody {
  std::string fields[kTextFields.size()];  // in the order of kTextFields
  bool active = true;
};

// On false, `out` may already hold some of the members, so the caller must drop it.
bool DecodeCreate(const base::Json& obj, CreateBody* out) {
  for (size_t i = 0; i < kTextFields.size(); ++i) {
    const base::Json* v = base::FindMember(obj, kTextFields[i]);
    // Absent, null and "" all end as the empty text. HandleCreate replaces that by a default for
    // schedule fields, while an empty name or command goes on to its validator.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return false;
    out->fields[i] = v->get<std::string>();
  }
  return http::ReadBoolMember(obj, "active", &out->active);
}

// The members of an update that the store writes, each of its column's type; a member of
// another type is refused here rather than stored as something the scheduler cannot read.
base::Result<store::ChangeTable> UpdateChanges(const base::Json& obj) {
  store::ChangeTable changes;
  for (std::string_view key : kTextFields) {
    // Keys must match exactly here, unlike on create. A member left out is no change, and the
    // stored value stays.
    auto it = obj.find(std::string(key));
    if (it == obj.end()) continue;
    // Null is refused as well, since it is not a string. An empty text is kept as a change and
    // gets no default, so an empty schedule field later fails validation with "empty cron field".
    if (!it->is_string()) return base::InvalidArgument(fmt::format("{} must be a text", key));
    changes[std::string(key)] = it->get<std::string>();
  }
  if (auto it = obj.find("active"); it != obj.end()) {
    if (!it->is_boolean()) return base::InvalidArgument("active must be true or false");
    changes["active"] = it->get<bool>();
  }
  return changes;
}

}  // namespace

// Examples: "25abc" gives 25, "0050" gives 50, and "-5", "abc" and "101" give 10.
int ParseRunCount(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  // Takes one sign at most. In "--5" the second sign stops the digit loop before it starts, and
  // the result is 10.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  // The bound on `v` keeps long input from overflowing: a digit is added only while v is at most
  // 1000, so v cannot pass 10009. Dropping the remaining digits does no harm, as a value above 100
  // ends as 10 anyway. "99999" stops at 9999.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 1000; ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (digits == 0 || v < 1 || v > 100) return 10;
  return static_cast<int>(v);
}

Handler::Handler(store::Querier& store, Scheduler& scheduler, const base::Clock& clock)
    : store_(store), scheduler_(scheduler), clock_(clock) {}

void Handler::HandleList(http::ResponseWriter& w, http::Request&) {
  auto jobs = store::ListCronJobsPaged(store_, 0, 0);
  if (!jobs) {
    http::SendInternalError(w, "failed to list cron jobs", jobs.error());
    return;
  }
  // Taken once, before the loop, so all entries come from one snapshot. A job that is not in the
  // map gets a null next_run.
  const std::map<std::string, base::Time> next_runs = scheduler_.AllNextRuns();
  // Made an array from the start, so that no jobs give [] and not null.
  base::Json list = base::Json::array();
  for (const store::CronJob& job : *jobs) {
    base::Json item = store::ToJSON(job);
    item["last_output"] = text::SanitizeCronOutput(scheduler_.LastOutput(job.id));
    item["last_duration"] = DurationJSON(scheduler_.LastDuration(job.id));
    auto next = next_runs.find(job.id);
    item["next_run"] = next == next_runs.end() ? base::Json(nullptr) : LocalTimeJSON(next->second);
    list.push_back(std::move(item));
  }
  http::SendJSON(w, 200, list);
}

// The checks run in the order body, name, command, schedule, and the first failure is the one
// reported. Nothing is stored before the insert at the end.
void Handler::HandleCreate(http::ResponseWriter& w, http::Request& r) {
  CreateBody body;
  std::optional<base::Json> obj = ObjectBody(r);
  if (!obj || !DecodeCreate(*obj, &body)) {
    BadRequest(w, "invalid JSON");
    return;
  }
  store::CronJob job{.name = body.fields[0], .command = body.fields[1]};
  if (base::Status st = text::ValidateName(job.name, "Cron job name"); !st) {
    BadRequest(w, st.error().message());
    return;
  }
  if (base::Status st = ValidateJobCommand(job.command, "Cron command"); !st) {
    BadRequest(w, st.error().message());
    return;
  }
  // A job created without a schedule becomes "0 * * * *", once an hour rather than every minute.
  // With only the hour "3" given it becomes "0 3 * * *". The defaults pass through the same
  // validation as given fields.
  const char* defaults[] = {"0", "*", "*", "*", "*"};
  std::string* schedule[] = {&job.minute, &job.hour, &job.day, &job.month, &job.weekday};
  for (size_t i = 0; i < kScheduleFields.size(); ++i) {
    *schedule[i] = body.fields[i + 2].empty() ? defaults[i] : body.fields[i + 2];
  }
  job.active = body.active;
  if (base::Status st =
          ValidateCronExpression(job.minute, job.hour, job.day, job.month, job.weekday);
      !st) {
    BadRequest(w, st.error().message());
    return;
  }
  auto id = crypto::GenerateID();
  if (!id) {
    http::SendInternalError(w, "failed to generate job ID", id.error());
    return;
  }
  job.id = std::move(*id);
  job.last_exit = 0;
  job.created_at = clock_.Now();
  // The job runs as the host account recorded for whoever created it.
  job.owner_id = module::SessionUserID(r);
  if (base::Status st = store::CreateCronJob(store_, job); !st) {
    // Only a clash of keys is a conflict; any other failure of the store (a full disk, a
    // read-only or locked database) is answered as what it is.
    if (base::IsUniqueViolation(st.error())) {
      http::SendError(w, 409, "CONFLICT",
                      "failed to create cron job (a job with this name or ID may already exist)");
    } else {
      http::SendErrorFor(w, st.error(), "failed to create cron job: the store could not save it");
    }
    return;
  }
  // Built from the job in memory, not read back from the store, so it shows the values set above.
  http::SendJSON(w, 201, store::ToJSON(job));
}

void Handler::HandleGet(http::ResponseWriter& w, http::Request& r) {
  auto job = store::GetCronJob(store_, r.PathValue("id"));
  if (!job) {
    NotFound(w);
    return;
  }
  const base::Json stored = store::ToJSON(*job);
  base::Json out = base::Json::object();
  // Members are copied by name, so one added to store::ToJSON does not show up here by itself.
  // at() throws on a missing key, so a member renamed there must be renamed here too.
  for (std::string_view key : {"id", "name", "command", "minute", "hour", "day", "month", "weekday",
                               "active", "last_run_at", "last_exit"}) {
    out[std::string(key)] = stored.at(std::string(key));
  }
  out["last_output"] = text::SanitizeCronOutput(scheduler_.LastOutput(job->id));
  out["last_duration"] = DurationJSON(scheduler_.LastDuration(job->id));
  out["created_at"] = stored.at("created_at");
  // This is the scheduler's own view of the job, whereas HandleNextRuns computes its times from
  // the stored fields.
  out["next_run"] = NextRunJSON(scheduler_.NextRun(job->id));
  http::SendJSON(w, 200, out);
}

// A partial update: only members present in the body change. All checks come before the write, so
// a refused body leaves the job as it was.
void Handler::HandleUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<base::Json> obj = ObjectBody(r);
  if (!obj) {
    BadRequest(w, "invalid JSON");
    return;
  }
  auto changes = UpdateChanges(*obj);
  if (!changes) {
    BadRequest(w, changes.error().message());
    return;
  }
  // A command is checked as on create: one the runner would refuse is never stored.
  if (auto it = changes->find("command"); it != changes->end()) {
    const std::string command = it->second.text_value();
    if (base::Status st = ValidateJobCommand(command, "Cron command"); !st) {
      BadRequest(w, st.error().message());
      return;
    }
  }
  // The stored job is needed beforehand only to complete a schedule; a change of name, command or
  // active alone goes straight to the update.
  const bool touches_schedule =
      std::any_of(kScheduleFields.begin(), kScheduleFields.end(),
                  [&](std::string_view f) { return changes->count(f) != 0; });
  if (touches_schedule) {
    auto existing = store::GetCronJob(store_, id);
    if (!existing && existing.error().code() == base::ErrorCode::kNotFound) {
      NotFound(w);
      return;
    }
    if (!existing) {
      BadRequest(w, "get existing job: " + existing.error().message());
      return;
    }
    const std::string* stored[] = {&existing->minute, &existing->hour, &existing->day,
                                   &existing->month, &existing->weekday};
    std::string fields[kScheduleFields.size()];
    for (size_t i = 0; i < kScheduleFields.size(); ++i) {
      auto it = changes->find(kScheduleFields[i]);
      // Lays the changes over the stored fields, so that the validator sees the schedule as it
      // would be after the update. With "0 3 * * *" stored, an hour of "24" is checked as "0 24 *
      // * *" and refused. An untouched stored field that does not parse blocks the change too.
      fields[i] = it != changes->end() ? it->second.text_value() : *stored[i];
    }
    if (base::Status st =
            ValidateCronExpression(fields[0], fields[1], fields[2], fields[3], fields[4]);
        !st) {
      BadRequest(w, st.error().message());
      return;
    }
  }
  if (auto st = store::UpdateCronJob(store_, id, *changes); !st) {
    http::SendInternalError(w, "failed to update cron job", st.error());
    return;
  }
  // Read again because `changes` holds only part of the job and the reply shows all of it. A job
  // that is gone by now gives 404.
  auto job = store::GetCronJob(store_, id);
  if (!job) {
    NotFound(w);
    return;
  }
  http::SendJSON(w, 200, store::ToJSON(*job));
}

void Handler::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  if (auto st = store::DeleteCronJob(store_, r.PathValue("id")); !st) {
    http::SendInternalError(w, "failed to delete cron job", st.error());
    return;
  }
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

// The callback given to the scheduler borrows `w`, so it must not be called after this method
// returns.
void Handler::HandleRunNow(http::ResponseWriter& w, http::Request& r) {
  auto job = store::GetCronJob(store_, r.PathValue("id"));
  if (!job) {
    NotFound(w);
    return;
  }
  // The request waits for the run; a client that goes away ends it.
  auto result = scheduler_.RunNow(*job, [&w] { return w.ClientGone(); });
  if (!result) {
    // A refused command keeps its reason; a failed spawn or pipe names host paths.
    http::SendStepFailure(w, "failed to execute cron job", result.error());
    return;
  }
  base::Json out = base::Json::object();
  // A command that ran and failed is still a 200 reply, with its exit code here; error replies are
  // for runs that gave no result.
  out["exit_code"] = result->exit_code;
  out["output"] = text::SanitizeCronOutput(result->output);
  out["duration"] = base::FormatDuration(result->duration);
  http::SendJSON(w, 200, out);
}

void Handler::HandleNextRuns(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto job = store::GetCronJob(store_, id);
  if (!job) {
    NotFound(w);
    return;
  }
  const std::string count_text = r.Query("count");
  // The count is within 1..100 after this line, so the fallback inside NextRunTimes does not come
  // into play.
  const int count = count_text.empty() ? 10 : ParseRunCount(count_text);
  // Computed from the stored fields and this handler's clock, without asking the scheduler or
  // looking at job->active. The list can be shorter than `count`, or empty for a day such as 31
  // February.
  std::vector<base::Time> runs = NextRunTimes(*job, count, clock_.Now());
  std::sort(runs.begin(), runs.end());
  base::Json list = base::Json::array();
  for (base::Time t : runs) list.push_back(LocalTimeJSON(t));
  base::Json out = base::Json::object();
  out["job_id"] = id;
  out["next_runs"] = std::move(list);
  out["expression"] = Expression(*job);
  http::SendJSON(w, 200, out);
}

void RegisterRoutes(module::RouteRegistrar& routes, Handler& h) {
  using module::ChainKind;
  // Capturing the reference `h` by reference binds to the Handler itself, not to this function's
  // parameter. The stored callbacks thus stay valid after RegisterRoutes returns, as long as the
  // handler lives.
  auto bind = [&h](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [&h, method](http::ResponseWriter& w, http::Request& r) { (h.*method)(w, r); };
  };
  // Reading routes ask for view_cron, changing ones and the manual run for manage_cron. The `{id}`
  // in the patterns below is the name the handlers pass to PathValue, so the two must change
  // together.
  routes.Add("GET /api/v1/cron", ChainKind::kViewer, "view_cron", bind(&Handler::HandleList));
  routes.AddAudited("POST /api/v1/cron", ChainKind::kMutationJSON, "manage_cron", kAuditCreate,
                    bind(&Handler::HandleCreate));
  routes.Add("GET /api/v1/cron/{id}", ChainKind::kViewer, "view_cron", bind(&Handler::HandleGet));
  routes.AddAudited("PUT /api/v1/cron/{id}", ChainKind::kMutationJSON, "manage_cron", kAuditUpdate,
                    bind(&Handler::HandleUpdate));
  // HandleDelete reads no body, and this route uses the mutation chain without the JSON check.
  routes.AddAudited("DELETE /api/v1/cron/{id}", ChainKind::kMutation, "manage_cron", kAuditDelete,
                    bind(&Handler::HandleDelete));
  // The run route carries the JSON content-type check although it reads no body.
  routes.AddAudited("POST /api/v1/cron/{id}/run", ChainKind::kMutationJSON, "manage_cron",
                    kAuditRunNow, bind(&Handler::HandleRunNow));
  routes.Add("GET /api/v1/cron/{id}/next-runs", ChainKind::kViewer, "view_cron",
             bind(&Handler::HandleNextRuns));
}

}  // namespace vt::cron
