// Liveness, readiness and the health report. None of them needs a session; each check runs on
// the request's thread, uncached. Error texts pass through the reply sanitiser, since these
// reports are public and a store error may name a path.

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "http/request.h"
#include "http/send.h"
#include "server/health_check.h"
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
  // This build carries no Docker layer; readiness never depends on it.
  checks["docker"] = Entry("unavailable");

  const bool ready = db.has_value();
  base::Json data = base::Json::object();
  data["status"] = ready ? "ready" : "not_ready";
  data["checks"] = std::move(checks);
  http::SendJSON(w, ready ? 200 : 503, data);
}

void HandleHealth(Server& s, http::ResponseWriter& w) {
  bool degraded = false;
  base::Json subsystems = base::Json::object();

  // In ascending key order: cron, disk, ftp, imap, smtp, sqlite (no docker entry without the
  // Docker layer). The protocol servers and the cron scheduler are not part of this build.
  subsystems["cron"] = Entry("unavailable");
  const std::string_view disk = CheckDiskSpace();
  if (disk == "critical") degraded = true;
  subsystems["disk"] = Entry(disk);
  subsystems["ftp"] = Entry("unavailable");
  subsystems["imap"] = Entry("unavailable");
  subsystems["smtp"] = Entry("unavailable");
  const base::Status db = PingStore(s);
  if (!db) degraded = true;
  subsystems["sqlite"] = db ? Entry("ok") : Entry("error", db.error().message());

  base::Json data = base::Json::object();
  data["status"] = degraded ? "degraded" : "ok";
  data["version"] = s.binary_version;
  data["uptime"] = base::FormatDuration(s.clock.Now() - s.start_time);
  data["subsystems"] = std::move(subsystems);
  http::SendJSON(w, 200, data);
}

}  // namespace

void RegisterHealthRoutes(Server& s) {
  s.AddRoute("GET /healthz", ChainKind::kPublic, "", HandleLiveness);
  s.AddRoute("GET /readyz", ChainKind::kPublic, "",
             [&s](http::ResponseWriter& w, http::Request&) { HandleReadiness(s, w); });
  s.AddRoute("GET /api/v1/health", ChainKind::kPublic, "",
             [&s](http::ResponseWriter& w, http::Request&) { HandleHealth(s, w); });
}

}  // namespace vt::server
