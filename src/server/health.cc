// Liveness, readiness and the health report. None of them needs a session; each check runs on
// the request's thread, uncached. Error texts pass through the reply sanitiser, since these
// reports are public and a store error may name a path.

#include "server/health.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/periodic.h"
#include "base/time.h"
#include "http/request.h"
#include "http/send.h"
#include "ops/health_check.h"
#include "request/envelope.h"

namespace vt::server {
namespace {

constexpr std::string_view kAliveBody = R"({"status":"alive"})";

// One entry of either report: {"status": ..., "error": ...}, the error left out when empty.
base::Json Entry(std::string_view status, std::string_view error = {}) {
  base::Json e = base::Json::object();
  e["status"] = status;
  if (!error.empty()) e["error"] = request::SanitizeErrorMessage(error);
  return e;
}

// A ping answers on a damaged file too (it reads no page): a damage that any statement met since
// the store was opened fails the check as well.
base::Status PingStore(store::Store& store) {
  auto one = store.QueryInt("SELECT 1");
  if (!one) return one.error();
  if (std::string damage = store.Damage(); !damage.empty()) {
    return base::FailedPrecondition("database file is damaged: " + damage);
  }
  return base::Ok();
}

void HandleLiveness(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Append(kAliveBody);
}

// Subsystems that report "unavailable" while no built part reports them.
constexpr std::string_view kPlaceholderSubsystems[] = {"cron", "ftp", "imap", "smtp"};

}  // namespace

HealthPart::HealthPart(store::Store& store, const base::Clock& clock, base::Time start_time,
                       std::string version, std::string data_dir,
                       std::function<std::vector<module::HealthEntry>()> part_health)
    : store_(store),
      clock_(clock),
      start_time_(start_time),
      version_(std::move(version)),
      data_dir_(std::move(data_dir)),
      part_health_(std::move(part_health)) {}

void HealthPart::Readiness(http::ResponseWriter& w, http::Request&) {
  // Members in ascending key order, as the report's maps are written.
  base::Json checks = base::Json::object();
  checks["auth"] = Entry("ok");  // the session service is a construction argument
  // The store lives in the data directory: one that refuses writes (a file system gone
  // read-only after an I/O error) answers reads but keeps nothing.
  base::Status db = PingStore(store_);
  if (db && !data_dir_.empty()) db = ops::ProbeWrite(data_dir_);
  checks["database"] = db ? Entry("ok") : Entry("error", db.error().message());
  // Readiness never depends on the Docker engine.
  if (!ping_docker_) {
    checks["docker"] = Entry("unavailable");
  } else if (auto st = ping_docker_(); st) {
    checks["docker"] = Entry("ok");
  } else {
    checks["docker"] = Entry("degraded", st.error().message());
  }

  if (mail_ready_) checks["mail"] = Entry(mail_ready_() ? "ok" : "starting");

  const bool ready = db.has_value();
  base::Json data = base::Json::object();
  data["status"] = ready ? "ready" : "not_ready";
  data["checks"] = std::move(checks);
  http::SendJSON(w, ready ? 200 : 503, data);
}

void HealthPart::Health(http::ResponseWriter& w, http::Request&) {
  bool degraded = false;
  // Written in ascending key order. The server's own entries (disk, sqlite) win over a part's
  // entry of the same name.
  std::map<std::string, base::Json> entries;
  for (auto& e : part_health_()) {
    if (e.degraded) degraded = true;
    entries[e.name] = Entry(e.status, e.error);
  }
  // A background task whose passes keep failing (present only then).
  if (const auto failing = base::FailingTasks(); !failing.empty()) {
    std::string detail;
    for (const auto& t : failing) {
      if (!detail.empty()) detail += "; ";
      detail += fmt::format("{}: {} failed passes in a row: {}", t.name, t.failures, t.last_fault);
    }
    degraded = true;
    entries["background_tasks"] = Entry("failing", detail);
  }
  for (std::string_view name : kPlaceholderSubsystems) {
    entries.try_emplace(std::string(name), Entry("unavailable"));
  }
  const std::string_view disk = ops::CheckDiskSpaceAt(data_dir_);
  const base::Status writable = data_dir_.empty() ? base::Ok() : ops::ProbeWrite(data_dir_);
  if (disk == "critical" || !writable) degraded = true;
  // The disk entry carries no error member; the readiness report names the cause.
  entries["disk"] = Entry(writable ? disk : "critical");
  const base::Status db = PingStore(store_);
  if (!db) degraded = true;
  entries["sqlite"] = db ? Entry("ok") : Entry("error", db.error().message());

  base::Json subsystems = base::Json::object();
  for (auto& [name, entry] : entries) subsystems[name] = std::move(entry);

  base::Json data = base::Json::object();
  data["status"] = degraded ? "degraded" : "ok";
  data["version"] = version_;
  data["uptime"] = base::FormatDuration(clock_.Now() - start_time_);
  data["subsystems"] = std::move(subsystems);
  http::SendJSON(w, 200, data);
}

void HealthPart::RegisterRoutes(module::RouteRegistrar& routes) {
  routes.Add("GET /healthz", module::ChainKind::kPublic, "", HandleLiveness);
  routes.Add("GET /readyz", module::ChainKind::kPublic, "",
             module::Method(this, &HealthPart::Readiness));
  routes.Add("GET /api/v1/health", module::ChainKind::kPublic, "",
             module::Method(this, &HealthPart::Health));
}

}  // namespace vt::server
