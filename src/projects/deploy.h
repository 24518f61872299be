// Project deployment: a project becomes a one-service stack file that the stack engine
// validates, stores and brings up. Around that call the deployer keeps one history row per
// deployment, writes the outcome into the project record and an audit record. All deployments
// of the node run one at a time under one lock, which the host-port allocation relies on.
// The store, the clock, the audit sink and the engine outlive the deployer; Deploy may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "http/request.h"
#include "module/audit.h"
#include "projects/isolation.h"
#include "projects/request.h"
#include "projects/stack_yaml.h"
#include "store/projects.h"
#include "store/store.h"

namespace vt::projects {

// The live configuration; read afresh by every deployment and workspace computation.
using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;

// The panel user a deployment runs for: its containers join that user's database network, and
// an operator's may publish no host port below 1024.
struct DeployCaller {
  std::string user_id;
  bool admin = false;
};

// The stack side of a deployment: validates, stores and deploys one stack file. `cancelled`
// answers true once the caller has gone away.
class StackEngine {
 public:
  virtual ~StackEngine() = default;
  virtual base::Status DeployYAML(std::string_view yaml, const DeployCaller& caller,
                                  const std::function<bool()>& cancelled) = 0;
};

struct DeployOutcome {
  // The history row: set on success and after a failure of the stack file, the engine's
  // absence or the engine; absent when the deployment failed before its row existed.
  std::optional<store::ProjectDeployment> row;
  base::Status status;  // Ok on success
};

class Deployer {
 public:
  // `engine` may be null (no stack manager on this node): deployments then fail with their
  // row marked "failed".
  Deployer(store::Querier& db, ConfigSource cfg, StackEngine* engine, ImageCheck image_check,
           module::AuditSink& audit, const base::Clock& clock, PortProbe probe = LocalhostPortFree);

  // Deploys `project` with the values of `req` (empty ones fall back to the project and its
  // newest deployment). `r` names the caller in the audit record.
  DeployOutcome Deploy(const http::Request& r, const store::Project* project,
                       const ProjectRequest& req, const std::function<bool()>& cancelled);

 private:
  DeployOutcome DeployLocked(const http::Request& r, const store::Project& project,
                             const ProjectRequest& req, const std::function<bool()>& cancelled);

  store::Querier& db_;
  ConfigSource cfg_;
  StackEngine* engine_;
  ImageCheck image_check_;
  module::AuditSink& audit_;
  const base::Clock& clock_;
  PortProbe probe_;
  // Held for a whole deployment, whichever project: two deployments never draw the same port.
  std::mutex mu_;
};

// Marks every deployment row still "deploying" (the node stopped during it) "failed" with the
// message "interrupted", and its project "failed", so the history and the project tell what
// the stack's record tells. Run at start-up, before any deployment; failures are logged.
void MarkInterruptedDeployments(store::Querier& db, const base::Clock& clock);

// The first text trimmed when it is not empty, else the second trimmed.
std::string ChooseString(std::string_view first, std::string_view second);

}  // namespace vt::projects
