// Liveness, readiness and the health report. None of them needs a session; each check runs on
// the request's thread, uncached. Error texts pass through the reply sanitiser, since these
// reports are public and a store error may name a path.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "http/request.h"
#include "http/send.h"
#include "ops/health_check.h"
#include "server/routes.h"
#include "server/server.h"
#include "shared/envelope.h"

namespace vt::server {
namespace {

constexpr std::string_view kAliveBody = R"({"status":"alive"})";

// One entry of either report: {"status": ..., "error": ...}, the error left out when empty.
base::Json Entry(std::string_view status, std::string_view error = {}) {
  base::Json e = base::Json::object();
  e["status"] = status;
  if (!error.empty()) e["error"] = shared::SanitizeErrorMessage(error);
  return e;
}

base::Status PingStore(Server& s) {
  auto one = s.store.QueryInt("SELECT 1");
  if (!one) return one.error();
  return base::Ok();
}

void HandleLiveness(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(kAliveBody);
}

void HandleReadiness(Server& s, http::ResponseWriter& w) {
  // Members in ascending key order, as the report's maps are written.
  base::Json checks = base::Json::object();
  checks["auth"] = Entry("ok");  // the session service is a construction argument
  const base::Status db = PingStore(s);
  checks["database"] = db ? Entry("ok") : Entry("error", db.error().message());
  // Readiness never depends on the Docker engine.
  if (!s.ping_docker) {
    checks["docker"] = Entry("unavailable");
  } else if (auto st = s.ping_docker(); st) {
    checks["docker"] = Entry("ok");
  } else {
    checks["docker"] = Entry("degraded", st.error().message());
  }

  const bool ready = db.has_value();
  base::Json data = base::Json::object();
  data["status"] = ready ? "ready" : "not_ready";
  data["checks"] = std::move(checks);
  http::SendJSON(w, ready ? 200 : 503, data);
}

// Subsystems that report "unavailable" while no built part reports them.
constexpr std::string_view kPlaceholderSubsystems[] = {"cron", "ftp", "imap", "smtp"};

void HandleHealth(Server& s, http::ResponseWriter& w) {
  bool degraded = false;
  // Written in ascending key order. The server's own entries (disk, sqlite) win over a part's
  // entry of the same name.
  std::map<std::string, base::Json> entries;
  for (auto& e : s.PartHealth()) {
    if (e.degraded) degraded = true;
    entries[e.name] = Entry(e.status, e.error);
  }
  for (std::string_view name : kPlaceholderSubsystems) {
    entries.try_emplace(std::string(name), Entry("unavailable"));
  }
  const std::string_view disk = ops::CheckDiskSpace();
  if (disk == "critical") degraded = true;
  entries["disk"] = Entry(disk);
  const base::Status db = PingStore(s);
  if (!db) degraded = true;
  entries["sqlite"] = db ? Entry("ok") : Entry("error", db.error().message());

  base::Json subsystems = base::Json::object();
  for (auto& [name, entry] : entries) subsystems[name] = std::move(entry);

  base::Json data = base::Json::object();
  data["status"] = degraded ? "degraded" : "ok";
  data["version"] = s.binary_version;
  data["uptime"] = base::FormatDuration(s.clock.Now() - s.start_time);
  data["subsystems"] = std::move(subsystems);
  http::SendJSON(w, 200, data);
}

}  // namespace

void RegisterHealthRoutes(Server& s, module::RouteRegistrar& routes) {
  routes.Add("GET /healthz", ChainKind::kPublic, "", HandleLiveness);
  routes.Add("GET /readyz", ChainKind::kPublic, "",
             [&s](http::ResponseWriter& w, http::Request&) { HandleReadiness(s, w); });
  routes.Add("GET /api/v1/health", ChainKind::kPublic, "",
             [&s](http::ResponseWriter& w, http::Request&) { HandleHealth(s, w); });
}

}  // namespace vt::server
