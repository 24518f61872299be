// The projects part of the node: the six projects endpoints and the deployer that turns a
// project into a stack through the stack manager. The store, the stack manager (when the node
// has one), the audit sink and the clock outlive the part; `cfg` gives the live configuration.
#pragma once

#include <memory>

#include "base/clock.h"
#include "module/audit.h"
#include "module/part.h"
#include "projects/deploy.h"
#include "store/store.h"

namespace vt::stack {
class Manager;
}

namespace vt::projects {

// Without a stack manager, deployments fail with "stack deployment engine is not available".
// Images are checked against the node's registry allow-list.
std::unique_ptr<module::Part> NewPart(store::Querier& store, ConfigSource cfg,
                                      stack::Manager* stacks, module::AuditSink& audit,
                                      const base::Clock& clock);

}  // namespace vt::projects
