#include "services/part.h"

#include "base/log.h"
#include "base/strings.h"
#include "services/handlers.h"
#include "workload/handover.h"

namespace vt::services {
namespace {

constexpr auto kStopAllBudget = std::chrono::seconds(20);
// In the data directory: the process groups that supervised services run in.
constexpr std::string_view kGroupsFile = "supervised-groups.json";
// In the data directory, which a restore leaves as it is: the highest workload uid handed out.
constexpr std::string_view kHighWaterFile = "workload-uid-high-water";
// The host's own folders that every account may write in.
constexpr std::string_view kSharedTemporaries[] = {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"};

workload::Accounts::Options AccountOptions(const ConfigFn& cfg) {
  workload::Accounts::Options o;
  std::shared_ptr<const config::Config> c = cfg ? cfg() : nullptr;
  if (c == nullptr) return o;
  if (!c->data_dir.empty()) o.high_water_file = c->data_dir + "/" + std::string(kHighWaterFile);
  // Where tenant work leaves files: its own trees and the host's shared temporaries.
  o.trees = {c->app_dir, c->project_root_dir, c->ftp_home_dir, c->compose_dir};
  for (std::string_view t : kSharedTemporaries) o.trees.emplace_back(t);
  return o;
}

process::Supervisor::Options SupervisorOptions(const ConfigFn& cfg, workload::Accounts* accounts) {
  process::Supervisor::Options o;
  o.accounts = accounts;
  std::shared_ptr<const config::Config> c = cfg ? cfg() : nullptr;
  o.cgroup_base = c != nullptr && !c->cgroup_base_path.empty()
                      ? c->cgroup_base_path
                      : std::string(process::kDefaultCgroupBase);
  // The roots follow the settings in force at each start.
  o.working_roots = [cfg]() -> std::vector<std::string> {
    std::shared_ptr<const config::Config> now = cfg ? cfg() : nullptr;
    if (now == nullptr) return {};
    return {now->app_dir, now->project_root_dir};
  };
  if (c != nullptr && !c->data_dir.empty()) {
    o.groups_file = c->data_dir + "/" + std::string(kGroupsFile);
  }
  return o;
}

class ServicesPart final : public Part {
 public:
  ServicesPart(store::Querier& store, ConfigFn cfg, const base::Clock& clock,
               module::AuditSink& audit, module::AuditTail audit_tail)
      : accounts_(store, AccountOptions(cfg)),
        supervisor_(clock, SupervisorOptions(cfg, &accounts_)),
        handler_(store, supervisor_, cfg, clock, audit, std::move(audit_tail)) {
    HandOver(store, cfg);
  }

  std::string_view Name() const override { return "process supervisor"; }
  process::Supervisor& supervisor() override { return supervisor_; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    services::RegisterRoutes(routes, handler_);
  }
  // Services stop before the HTTP server drains, all at once within the budget.
  void StopBeforeHTTP() override {
    const std::vector<std::string> failed = supervisor_.StopAll(kStopAllBudget);
    if (!failed.empty()) {
      VT_PANEL_LOG("warning: failed to stop services: [{}]", base::Join(failed, " "));
    }
  }

 private:
  // Gives what the accounts of earlier runs owned in service directories to the recorded
  // accounts, once per store (workload/handover.h).
  void HandOver(store::Querier& store, const ConfigFn& cfg) {
    std::shared_ptr<const config::Config> c = cfg ? cfg() : nullptr;
    if (c == nullptr) return;
    auto done = workload::HandOverOnce(store, accounts_, {c->app_dir, c->project_root_dir});
    if (!done) {
      base::Logf("[services] hand-over of service directories failed: {}", done.error().message());
    } else if (done->done) {
      base::Logf(
          "[services] handed {} entries of {} service directories over to their workload "
          "accounts",
          done->entries, done->services);
    }
  }

  workload::Accounts accounts_;
  process::Supervisor supervisor_;
  Handler handler_;
};

}  // namespace

std::unique_ptr<Part> NewPart(store::Querier& store, ConfigFn cfg, const base::Clock& clock,
                              module::AuditSink& audit, module::AuditTail audit_tail) {
  return std::make_unique<ServicesPart>(store, std::move(cfg), clock, audit, std::move(audit_tail));
}

}  // namespace vt::services
