// The stacks part of the node: the stack manager over the compose directory, its endpoints, the
// stacks' deployments in the event feed and, while the node serves, the keeper that starts
// their bind-mounting containers again after an exit (stack/keeper.h). Project deployments deploy
// through manager(). The Docker client, the supervisor, the clock, the audit sink and the audit
// reader outlive the part.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "module/audit.h"
#include "module/part.h"
#include "stack/callbacks.h"
#include "stack/handlers.h"
#include "stack/manager.h"
#include "stack/node_callbacks.h"

namespace vt::stack {

class Part : public module::Part {
 public:
  virtual Manager& manager() = 0;
  // The node's callbacks, whose mesh ingress publisher the settings update replaces.
  virtual NodeCallbacks& callbacks() = 0;
};

// `docker` and `supervisor` may be null; `process_runtime_enabled` is the switch as configured
// at start-up.
std::unique_ptr<Part> NewPart(std::string compose_dir, docker::Client* docker,
                              process::Supervisor* supervisor, bool process_runtime_enabled,
                              const base::Clock& clock, module::AuditSink& audit,
                              AuditTail audit_tail);

}  // namespace vt::stack
