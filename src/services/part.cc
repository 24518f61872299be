#include "services/part.h"

#include "base/log.h"
#include "base/strings.h"
#include "services/handlers.h"

namespace vt::services {
namespace {

constexpr auto kStopAllBudget = std::chrono::seconds(20);
// In the data directory: the process groups that supervised services run in.
constexpr std::string_view kGroupsFile = "supervised-groups.json";

process::Supervisor::Options SupervisorOptions(const ConfigFn& cfg) {
  process::Supervisor::Options o;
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
      : supervisor_(clock, SupervisorOptions(cfg)),
        handler_(store, supervisor_, std::move(cfg), clock, audit, std::move(audit_tail)) {}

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
  process::Supervisor supervisor_;
  Handler handler_;
};

}  // namespace

std::unique_ptr<Part> NewPart(store::Querier& store, ConfigFn cfg, const base::Clock& clock,
                              module::AuditSink& audit, module::AuditTail audit_tail) {
  return std::make_unique<ServicesPart>(store, std::move(cfg), clock, audit, std::move(audit_tail));
}

}  // namespace vt::services
