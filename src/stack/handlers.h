// The stack endpoints under /api/v1/stacks: deploy, list, status, activity, stop, delete,
// restart, rollback and logs, with the audit records of the five mutating ones. Every handler
// checks a path's stack name before it touches a file. The manager, the sink and the audit
// reader outlive the handlers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "http/request.h"
#include "module/audit.h"
#include "module/events.h"
#include "module/part.h"
#include "module/routes.h"
#include "stack/manager.h"

namespace vt::stack {

// Deploy bodies above this are refused.
inline constexpr size_t kMaxStackFileBytes = 1 << 20;

using AuditLine = module::AuditLine;
using AuditTail = module::AuditTail;

void RegisterRoutes(module::RouteRegistrar& routes, Manager& manager, module::AuditSink& audit,
                    AuditTail audit_tail);

// Handlers, exposed for the route table and tests.
void DeployStack(Manager& m, http::ResponseWriter& w, http::Request& r);
void StackLogs(Manager& m, http::ResponseWriter& w, http::Request& r);
void RestartStack(Manager& m, http::ResponseWriter& w, http::Request& r);

// The stack timeline: the record's deployment, its services and the audit records of the
// stack, newest first (items without time last).
std::vector<module::Event> StackActivityEvents(const std::string& path_name, const State& s,
                                               const std::vector<AuditLine>& audit);
// The reply of the activity endpoint for a stack record.
base::Json StackActivityJSON(const std::string& path_name, const State& s,
                             const std::vector<AuditLine>& audit);

// True unless a TCP connection to 127.0.0.1:port is refused: something accepts it within 100 ms,
// or the probe gets no answer in that time (a full queue, a busy machine).
bool IsPortInUse(int port);

}  // namespace vt::stack
