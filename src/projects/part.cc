/*
 * Wires the projects code into the node: the store, configuration, stack manager and audit sink go
 * into one deployer and one handler that is given it. A deployment reaches the stack manager
 * through ManagerEngine, which passes on the YAML with the caller's identity and cancellation.
 */
#include "projects/part.h"

#include "docker/registry.h"
#include "projects/handlers.h"
#include "stack/callbacks.h"
#include "stack/manager.h"

namespace vt::projects {
namespace {

// The stack manager as the deployer's engine: the deploy runs under the caller's cancellation
// and the deployer's own deadline.
class ManagerEngine final : public StackEngine {
 public:
  ManagerEngine(stack::Manager& manager, const base::Clock& clock)
      : manager_(manager), clock_(clock) {}

  base::Status DeployYAML(std::string_view yaml, const DeployCaller& caller,
                          const std::function<bool()>& cancelled) override {
    const stack::Context ctx =
        stack::Context(clock_).WithCancel(cancelled).WithCaller(caller.user_id, caller.admin);
    auto outcome = manager_.DeployYAML(ctx, yaml, stack::DeployOrigin::kProject);
    if (!outcome) return outcome.error();
    return base::Ok();
  }

 private:
  stack::Manager& manager_;
  const base::Clock& clock_;
};

class ProjectsPart final : public module::Part {
 public:
  ProjectsPart(store::Querier& store, ConfigSource cfg, stack::Manager* stacks,
               module::AuditSink& audit, const base::Clock& clock)
      : engine_(stacks != nullptr ? std::make_unique<ManagerEngine>(*stacks, clock) : nullptr),
        deployer_(store, cfg, engine_.get(), docker::ValidateImageRegistry, audit, clock),
        handler_(store, std::move(cfg), deployer_, audit) {
    // Done while constructing, so it precedes any route registration on this part.
    MarkInterruptedDeployments(store, clock);
  }

  std::string_view Name() const override { return "projects"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    // Qualified because the plain name would find this one-argument member.
    projects::RegisterRoutes(routes, handler_);
  }

 private:
  // Declaration order matters: the deployer takes a raw pointer to the engine and the handler is
  // given the deployer, so each is built after, and destroyed before, what it depends on.
  std::unique_ptr<ManagerEngine> engine_;
  Deployer deployer_;
  Handler handler_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(store::Querier& store, ConfigSource cfg,
                                      stack::Manager* stacks, module::AuditSink& audit,
                                      const base::Clock& clock) {
  return std::make_unique<ProjectsPart>(store, std::move(cfg), stacks, audit, clock);
}

}  // namespace vt::projects
