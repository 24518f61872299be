// The services part of the node: the process supervisor, which runs the services that the API
// starts and the process workloads of stacks, and the endpoints under /api/v1/services. At
// shutdown every supervised service is stopped before the HTTP server drains. The store, the
// clock and the audit sink outlive the part.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "module/audit.h"
#include "module/events.h"
#include "module/part.h"
#include "process/supervisor.h"
#include "store/store.h"

namespace vt::services {

// The configuration in force now (the settings endpoint replaces it while the node runs);
// may return null, which means the defaults.
using ConfigFn = std::function<std::shared_ptr<const config::Config>()>;

class Part : public module::Part {
 public:
  // Shared with the stack callbacks, which start and stop the process workloads of stacks.
  virtual process::Supervisor& supervisor() = 0;
};

// The supervisor puts limited services under the configuration's cgroup base path and records
// its process groups in the data directory (both at construction, when the groups that a previous
// run left are ended); services work inside the application and project roots, and start and
// restart read those and the process-runtime switch afresh from `cfg`.
// `audit_tail` reads the newest audit records for the activity timeline.
std::unique_ptr<Part> NewPart(store::Querier& store, ConfigFn cfg, const base::Clock& clock,
                              module::AuditSink& audit, module::AuditTail audit_tail);

}  // namespace vt::services
