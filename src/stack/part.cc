#include "stack/part.h"

#include <thread>

#include "base/thread.h"
#include "stack/events.h"
#include "stack/keeper.h"

namespace vt::stack {
namespace {

class StackPart final : public Part {
 public:
  StackPart(std::string compose_dir, docker::Client* docker, process::Supervisor* supervisor,
            bool process_runtime_enabled, const base::Clock& clock, module::AuditSink& audit,
            AuditTail audit_tail)
      : clock_(clock),
        callbacks_(docker, supervisor, process_runtime_enabled),
        manager_(std::move(compose_dir), callbacks_, clock),
        audit_(audit),
        audit_tail_(std::move(audit_tail)) {
    manager_.MarkInterruptedDeploys();
    manager_.MarkEndedProcesses();
    if (docker != nullptr) keeper_ = std::make_unique<ContainerKeeper>(manager_, *docker, clock);
  }

  std::string_view Name() const override { return "stack manager"; }
  Manager& manager() override { return manager_; }
  NodeCallbacks& callbacks() override { return callbacks_; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    stack::RegisterRoutes(routes, manager_, audit_, audit_tail_);
  }
  void AddEvents(const module::EventScope&, std::vector<module::Event>& out) override {
    for (module::Event& e : DeploymentEvents(manager_.stack_dir())) out.push_back(std::move(e));
  }
  void StartServing() override {
    if (keeper_) keeper_->Start();
    // Deploys cut short by the previous run are finished on a task of their own, so serving
    // does not wait for the engine.
    auto settle = [this](std::stop_token stop) {
      manager_.SettleInterruptedDeploys(
          Context(clock_).WithCancel([stop] { return stop.stop_requested(); }));
    };
    auto started = base::StartThread("stack deploy settler", settle);
    if (!started) {
      // No thread to spare (logged and counted): settled here, before serving, which waits
      // for the engine but leaves no deploy marked as running.
      settle(std::stop_token());
      return;
    }
    settler_ = std::move(*started);
  }
  // No container is started again once the shutdown begins.
  void StopBeforeHTTP() override {
    StopSettler();
    if (keeper_) keeper_->Stop();
  }
  void Stop() override {
    StopSettler();
    if (keeper_) keeper_->Stop();
  }

 private:
  void StopSettler() {
    if (!settler_.joinable()) return;
    settler_.request_stop();
    settler_.join();
  }

  const base::Clock& clock_;
  NodeCallbacks callbacks_;
  Manager manager_;
  module::AuditSink& audit_;
  AuditTail audit_tail_;
  std::unique_ptr<ContainerKeeper> keeper_;  // null without an engine client
  std::jthread settler_;                     // started with serving
};

}  // namespace

std::unique_ptr<Part> NewPart(std::string compose_dir, docker::Client* docker,
                              process::Supervisor* supervisor, bool process_runtime_enabled,
                              const base::Clock& clock, module::AuditSink& audit,
                              AuditTail audit_tail) {
  return std::make_unique<StackPart>(std::move(compose_dir), docker, supervisor,
                                     process_runtime_enabled, clock, audit, std::move(audit_tail));
}

}  // namespace vt::stack
