// Liveness, readiness and the health report (GET /healthz, /readyz, /api/v1/health): a part
// of the server that takes the store it pings, the clock and start time of the uptime, the
// build version, the data directory whose disk it measures, the built parts' health entries
// and the Docker engine's ping.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "module/part.h"
#include "store/store.h"

namespace vt::server {

class HealthPart final : public module::Part {
 public:
  // `store` outlives the part; the disk entry measures the file system of `data_dir` ("" for
  // none); `part_health` gives the built parts' entries of the report and runs on the request's
  // thread.
  HealthPart(store::Store& store, const base::Clock& clock, base::Time start_time,
             std::string version, std::string data_dir,
             std::function<std::vector<module::HealthEntry>()> part_health);

  // Makes the readiness report ping the Docker engine; called at most once, while the server is
  // built (without it the report says the engine is unavailable).
  void SetDockerPing(std::function<base::Status()> ping) { ping_docker_ = std::move(ping); }
  // Makes the readiness report say whether the mail servers have started (entry "mail": "ok",
  // or "starting" while the start-up walk of the mail tree is under way); called at most once,
  // while the server is built. Like the Docker check, it never changes readiness: the API
  // serves meanwhile.
  void SetMailReady(std::function<bool()> ready) { mail_ready_ = std::move(ready); }

  std::string_view Name() const override { return "health"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  void Readiness(http::ResponseWriter& w, http::Request& r);
  void Health(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  const base::Clock& clock_;
  const base::Time start_time_;
  const std::string version_;
  const std::string data_dir_;
  const std::function<std::vector<module::HealthEntry>()> part_health_;
  std::function<base::Status()> ping_docker_;
  std::function<bool()> mail_ready_;
};

}  // namespace vt::server
