/*
 * Wraps the cron scheduler and its HTTP handler as one module part. NewPart turns the
 * configuration, or its defaults, into a log directory, an application directory and a cgroup
 * base, and the part builds the scheduler with a Runner from them. Constructing it starts nothing:
 * the scheduler runs from StartServing until Stop, while routes and events work on the same store.
 */
#include "cron/part.h"

#include "base/log.h"
#include "cron/events.h"
#include "cron/handlers.h"
#include "cron/scheduler.h"

namespace vt::cron {
namespace {

// Where jobs run when no configuration names an application directory.
constexpr std::string_view kDefaultAppDir = "/opt/apps";

class CronPart final : public module::Part {
 public:
  CronPart(store::Querier& store, std::string log_dir, std::string app_dir, std::string cgroup_base,
           const base::Clock& clock, process::GroupLedger* ledger, workload::Accounts* accounts)
      : store_(store),
        scheduler_(store, std::move(log_dir),
                   Runner(clock, std::move(app_dir), ledger, std::move(cgroup_base), accounts),
                   clock),
        handler_(store, scheduler_, clock) {}

  std::string_view Name() const override { return "cron scheduler"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    cron::RegisterRoutes(routes, handler_);
  }
  void AddHealth(std::vector<module::HealthEntry>& out) override {
    out.push_back({.name = "cron", .status = "ok"});
  }
  void AddEvents(const module::EventScope&, std::vector<module::Event>& out) override {
    for (module::Event& e : CronEvents(store_)) out.push_back(std::move(e));
  }
  void StartServing() override {
    scheduler_.Start();
    VT_PANEL_LOG("cron scheduler started");
  }
  void Stop() override { scheduler_.Stop(); }

 private:
  store::Querier& store_;
  // Must stay declared before handler_: members are built in this order and destroyed in reverse,
  // and the handler is constructed from the scheduler.
  Scheduler scheduler_;
  Handler handler_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(store::Querier& store, const config::Config* cfg,
                                      const base::Clock& clock, process::GroupLedger* ledger,
                                      workload::Accounts* accounts) {
  // An empty cgroup path in the configuration also falls back to the default, but an empty app_dir
  // is passed on as it is, and the Runner then runs jobs in "/".
  return std::make_unique<CronPart>(store, CronLogDir(cfg != nullptr ? cfg->log_dir : ""),
                                    cfg != nullptr ? cfg->app_dir : std::string(kDefaultAppDir),
                                    cfg != nullptr && !cfg->cgroup_base_path.empty()
                                        ? cfg->cgroup_base_path
                                        : std::string(process::kDefaultCgroupBase),
                                    clock, ledger, accounts);
}

}  // namespace vt::cron
