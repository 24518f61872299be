// The Docker layer's manager: the endpoints under /api/v1/docker over the one Client, the
// container runtime that telemetry reads, and the by-id operations of the database containers.
// CPU percentages are computed between two samples of the same container: the manager keeps the
// last sample of each container (guarded by its own mutex); the first sample reports 0. The
// client outlives the manager. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "docker/client.h"
#include "http/request.h"
#include "module/routes.h"
#include "workload/account.h"

namespace vt::docker {

class Manager {
 public:
  explicit Manager(Client& client) : client_(client) {}

  Client& client() { return client_; }

  // The user recorded in the audit lines; "" gives "system".
  std::function<std::string(const http::Request&)> get_user_id;
  // The host accounts of the users who create containers (the account a container that mounts
  // a host folder runs as and whose folders it may mount); null: every creator is the shared
  // account. Set by the server before the routes serve; outlives the manager.
  workload::Accounts* accounts = nullptr;

  // Container runtime of telemetry.
  base::Result<std::vector<ContainerInfo>> ListContainerInfo(const Ctx& ctx);
  base::Result<ContainerStats> GetContainerStats(const Ctx& ctx, const std::string& id);
  void Close() { client_.Close(); }

  void RegisterRoutes(module::RouteRegistrar& routes);

 private:
  Client& client_;
  base::Mutex mu_;
  std::map<std::string, CPUSample> last_cpu_ VT_GUARDED_BY(mu_);
};

// The audit line of a Docker mutation:
// "[docker] AUDIT op=%s id=%s result=%s user=%s time=%s".
void AuditLine(std::string_view op, std::string_view id, std::string_view result,
               std::string_view user);

}  // namespace vt::docker
