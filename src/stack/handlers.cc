#include "stack/handlers.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>

#include "base/files.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "net/addr.h"
#include "net/dial.h"

namespace vt::stack {
namespace {

constexpr module::AuditSpec kWrapStop{"stack_stop", "stack", module::AuditResourceID::kPathName,
                                      "stack stopped", "stack stop failed"};
constexpr module::AuditSpec kWrapRestart{"stack_restart", "stack",
                                         module::AuditResourceID::kPathName, "stack restarted",
                                         "stack restart failed"};
constexpr module::AuditSpec kWrapDelete{"stack_delete", "stack", module::AuditResourceID::kPathName,
                                        "stack deleted", "stack delete failed"};
constexpr module::AuditSpec kWrapRollback{"stack_rollback", "stack",
                                          module::AuditResourceID::kPathName, "stack rolled back",
                                          "stack rollback failed"};

constexpr auto kPortWait = std::chrono::seconds(5);
constexpr auto kPortTick = std::chrono::milliseconds(100);

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

// A deploy the stack's own content made fail: 400 with its message, which names the host path
// of a mount source that a mount rule refused (the caller wrote it).
void DeployRefused(http::ResponseWriter& w, const base::Error& err) {
  if (err.Is(base::ErrorReason::kMountRefused)) {
    return http::SendRefusal(w, 400, "BAD_REQUEST", err.message());
  }
  BadRequest(w, err.message());
}

Context RequestContext(const Manager& m, http::ResponseWriter& w) {
  return Context(m.clock()).WithCancel([&w] { return w.ClientGone(); });
}

// A deploy's context, on behalf of the session's user.
Context CallerContext(const Manager& m, http::ResponseWriter& w, const http::Request& r) {
  return RequestContext(m, w).WithCaller(module::SessionUserID(r), module::SessionIsAdmin(r));
}

// The path's stack name when it may be used in a file path; answers 400 otherwise.
std::optional<std::string> PathName(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  if (!IsValidStackName(name)) {
    BadRequest(w, "invalid stack name");
    return std::nullopt;
  }
  return name;
}

base::Json Status(std::string_view status) {
  base::Json j = base::Json::object();
  j["status"] = status;
  return j;
}

// Writes the record of the deploy wrapper: the stack named by the body when it parses.
void DeployAudited(Manager& m, module::AuditSink& audit, http::ResponseWriter& w,
                   http::Request& r) {
  std::string resource = "stack:unknown";
  if (r.body_status) {
    auto f = Parse(r.body);
    if (f && !f->name.empty()) resource = "stack:" + f->name;
  }
  module::AuditStatusRecorder rec(w);
  DeployStack(m, rec, r);
  module::RecordWrapped(audit, r, rec, "stack_deploy", resource, "stack deployed",
                        "stack deployment failed");
}

void ListStacksHandler(Manager& m, http::ResponseWriter& w) {
  auto list = m.ListStacks();
  if (!list) return http::SendErrorAs(w, 500, "INTERNAL_ERROR", list.error());
  http::SendJSON(w, 200, *list);
}

void GetStackStatus(Manager& m, http::ResponseWriter& w, http::Request& r) {
  auto name = PathName(w, r);
  if (!name) return;
  auto s = m.LiveState(*name);
  if (!s) {
    if (s.error().Is(base::ErrorCode::kNotFound) &&
        !base::FileExists(m.StackDir(*name) + "/" + std::string(kStackFile))) {
      return http::SendError(w, 404, "NOT_FOUND", "stack not found");
    }
    if (s.error().Is(base::ErrorCode::kNotFound)) {
      // The stack file is there and its workloads may run: a lost record is a damaged one.
      return http::SendStepFailure(w, "corrupted state",
                                   base::FailedPrecondition("the state record is missing"));
    }
    return http::SendStepFailure(w, "corrupted state", s.error());
  }
  base::Json state = StateJSON(*s);
  state.erase("deployed_by");
  http::SendJSON(w, 200, state);
}

void StopStack(Manager& m, http::ResponseWriter& w, http::Request& r) {
  auto name = PathName(w, r);
  if (!name) return;
  // A stop waits for a deploy of the stack to end, so it never stops half of what the deploy
  // starts, nor has its record written over by the deploy's.
  std::shared_ptr<DeployLock> mu = m.DeploymentMutex(*name);
  std::lock_guard lock(*mu);
  if (auto st = m.DeployerFor(*name).Stop(m.callbacks()); !st) {
    return BadRequest(w, st.error().message());
  }
  http::SendJSON(w, 200, Status("stopped"));
}

void DeleteStackHandler(Manager& m, http::ResponseWriter& w, http::Request& r) {
  auto name = PathName(w, r);
  if (!name) return;
  if (auto st = m.DeleteStack(RequestContext(m, w), *name); !st) {
    return http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
  }
  http::SendJSON(w, 200, Status("deleted"));
}

void RollbackStack(Manager& m, http::ResponseWriter& w, http::Request& r) {
  const std::string raw = r.PathValue("name");
  if (raw.empty()) return BadRequest(w, "stack name is required");
  auto name = PathName(w, r);
  if (!name) return;
  // A rollback waits for a deploy of the stack to end: it starts and stops the same workloads.
  std::shared_ptr<DeployLock> mu = m.DeploymentMutex(*name);
  std::lock_guard lock(*mu);
  Deployer d = m.DeployerFor(*name);
  if (!d.HasRollbackAvailable()) {
    return http::SendError(w, 409, "CONFLICT", "no previous state available for rollback");
  }
  if (auto st = d.Rollback(m.callbacks()); !st) {
    return http::SendStepFailure(w, "rollback failed", st.error());
  }
  base::Json data = base::Json::object();
  data["status"] = "rolled_back";
  data["stack"] = *name;
  auto info = d.GetPreviousStateInfo();
  data["previous"] = info ? *info : base::Json::object();
  data["message"] = "Stack successfully rolled back to previous state";
  http::SendJSON(w, 200, data);
}

void StackActivity(Manager& m, const AuditTail& tail, http::ResponseWriter& w, http::Request& r) {
  auto name = PathName(w, r);
  if (!name) return;
  auto s = m.DeployerFor(*name).LoadState();
  if (m.stack_dir().empty() || !s) {
    return http::SendError(w, 404, "NOT_FOUND", "stack not found");
  }
  std::vector<AuditLine> audit = tail ? tail(300) : std::vector<AuditLine>{};
  http::SendJSON(w, 200, StackActivityJSON(*name, *s, audit));
}

// Every published port of the stack file, each once.
std::set<int> CollectPortsFromStack(const StackFile& f) {
  std::set<int> ports;
  for (const auto& [name, svc] : f.services) {
    if (svc.port > 0) ports.insert(svc.port);
    for (const PortMapping& p : svc.ports) {
      if (p.host_port > 0) ports.insert(p.host_port);
    }
  }
  return ports;
}

// Waits, probing every 100 ms of `clock`'s time, until no port of the stack accepts
// connections; fails once `timeout` has passed with one still taken.
base::Status WaitForPortsFree(const StackFile& f, std::chrono::milliseconds timeout,
                              const base::Clock& clock) {
  const std::set<int> ports = CollectPortsFromStack(f);
  const auto deadline = clock.Monotonic() + timeout;
  while (true) {
    if (std::none_of(ports.begin(), ports.end(), IsPortInUse)) return base::Ok();
    if (clock.Monotonic() >= deadline) {
      return base::Unavailable("timeout waiting for ports to be freed");
    }
    clock.SleepUntil(std::min(deadline, clock.Monotonic() + kPortTick), std::stop_token());
  }
}

}  // namespace

bool IsPortInUse(int port) {
  if (port < 1 || port > 65535) return false;
  auto conn = net::Dial(net::JoinHostPort("127.0.0.1", port), net::Conn::Clock::now() + kPortTick);
  // Only a refusal says the port is free: a probe that gets no answer in time meets a listener
  // whose queue is full, or ran late on a busy machine.
  return conn || conn.error().reason() == base::ErrorReason::kTimeout;
}

void DeployStack(Manager& m, http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kTooLarge = "YAML file too large (max 1MB)";
  if (!r.body_status) return http::SendBodyFailure(w, r.body_status.error(), kTooLarge);
  if (r.body.size() > kMaxStackFileBytes) return http::SendError(w, 413, "BAD_REQUEST", kTooLarge);
  auto out = m.DeployYAML(CallerContext(m, w, r), r.body, DeployOrigin::kStacksAPI);
  if (!out && http::DiskFaultOf(out.error())) {
    return http::SendStepFailure(w, "deploy stack", out.error());
  }
  if (!out) return DeployRefused(w, out.error());
  base::Json data = base::Json::object();
  data["name"] = out->name;
  data["status"] = out->status;
  http::SendJSON(w, 201, data);
}

void RestartStack(Manager& m, http::ResponseWriter& w, http::Request& r) {
  auto name = PathName(w, r);
  if (!name) return;
  auto yaml = base::ReadFile(m.StackDir(*name) + "/" + std::string(kStackFile));
  if (!yaml) return http::SendError(w, 404, "NOT_FOUND", "stack yaml not found");
  auto file = Parse(*yaml);
  if (!file) return BadRequest(w, file.error().message());
  const Context ctx = CallerContext(m, w, r);
  if (auto st = CheckHostPorts(*file, ctx); !st) return BadRequest(w, st.error().message());
  Deployer d = m.DeployerFor(*name);
  d.TreatMissingRecordAsDamaged();
  Context deploy_ctx = ctx;
  if (auto s = d.LoadState(); s) {
    if (!s->yaml_hash.empty() && s->yaml_hash != crypto::Sha256Hex(*yaml)) {
      return http::SendError(
          w, 409, "YAML_MODIFIED",
          "stack YAML has been modified since last deployment \xE2\x80\x94 use deploy endpoint "
          "to update");
    }
    // A restart brings the same file up again on behalf of the user who deployed it, as a
    // service runs as its creator whoever starts it: its containers and processes keep that
    // account and the folders it owns. The port rule stays the restarting caller's.
    if (!s->deployed_by.empty()) {
      deploy_ctx = ctx.WithCaller(s->deployed_by, !ctx.caller_is_operator());
    }
  }
  // A restart deploys: it waits for a deploy of the same stack to end, and the next waits
  // for it, so two deploys never create containers of the same names at once.
  std::shared_ptr<DeployLock> mu = m.DeploymentMutex(*name);
  std::lock_guard lock(*mu);
  // A stack without a readable record has nothing to stop; one whose workloads did not stop,
  // or whose ports stay taken, is not deployed over them.
  if (d.LoadState()) {
    if (auto st = d.Stop(m.callbacks()); !st) {
      return http::SendStepFailure(w, "stop stack", st.error());
    }
  }
  if (auto st = WaitForPortsFree(*file, kPortWait, m.clock()); !st) {
    return http::SendError(w, 409, "CONFLICT", st.error().message());
  }
  if (auto st = d.Deploy(deploy_ctx, *file, *yaml, &m.callbacks()); !st) {
    if (http::DiskFaultOf(st.error())) return http::SendStepFailure(w, "restart stack", st.error());
    return DeployRefused(w, st.error());
  }
  http::SendJSON(w, 200, Status("restarted"));
}

void RegisterRoutes(module::RouteRegistrar& routes, Manager& manager, module::AuditSink& audit,
                    AuditTail audit_tail) {
  using module::ChainKind;
  Manager* m = &manager;
  module::AuditSink* sink = &audit;
  routes.Add(
      "POST /api/v1/stacks/deploy", ChainKind::kMutation, "manage_stacks",
      [m, sink](http::ResponseWriter& w, http::Request& r) { DeployAudited(*m, *sink, w, r); });
  routes.Add("GET /api/v1/stacks", ChainKind::kViewer, "view_stacks",
             [m](http::ResponseWriter& w, http::Request&) { ListStacksHandler(*m, w); });
  routes.Add("GET /api/v1/stacks/{name}", ChainKind::kViewer, "view_stacks",
             [m](http::ResponseWriter& w, http::Request& r) { GetStackStatus(*m, w, r); });
  routes.Add("GET /api/v1/stacks/{name}/activity", ChainKind::kViewer, "view_stacks",
             [m, tail = std::move(audit_tail)](http::ResponseWriter& w, http::Request& r) {
               StackActivity(*m, tail, w, r);
             });
  routes.AddAudited("POST /api/v1/stacks/{name}/stop", ChainKind::kMutationJSON, "manage_stacks",
                    kWrapStop,
                    [m](http::ResponseWriter& w, http::Request& r) { StopStack(*m, w, r); });
  routes.AddAudited(
      "DELETE /api/v1/stacks/{name}", ChainKind::kMutation, "manage_stacks", kWrapDelete,
      [m](http::ResponseWriter& w, http::Request& r) { DeleteStackHandler(*m, w, r); });
  routes.AddAudited("POST /api/v1/stacks/{name}/restart", ChainKind::kMutationJSON, "manage_stacks",
                    kWrapRestart,
                    [m](http::ResponseWriter& w, http::Request& r) { RestartStack(*m, w, r); });
  routes.AddAudited("POST /api/v1/stacks/{name}/rollback", ChainKind::kMutationJSON,
                    "manage_stacks", kWrapRollback,
                    [m](http::ResponseWriter& w, http::Request& r) { RollbackStack(*m, w, r); });
  routes.Add("GET /api/v1/stacks/{name}/logs", ChainKind::kViewer, "view_stacks",
             [m](http::ResponseWriter& w, http::Request& r) { StackLogs(*m, w, r); });
}

}  // namespace vt::stack
