// StackLogs, declared in stack/handlers.h.
// Stack logs: one snapshot of recent output per service, the last hour of each container's
// output from the engine and what each supervised process still holds in its ring.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "stack/handlers.h"

namespace vt::stack {
namespace {

base::Result<std::string> ContainerLogText(Manager& m, const Context& ctx, const std::string& ref) {
  DeployCallbacks& cb = m.callbacks();
  if (!cb.HasContainerLogs()) {
    return base::Unavailable("docker client not accessible through callbacks");
  }
  const base::Time since = base::Time::FromUnix(
      m.clock().Now().Unix() - std::chrono::seconds(std::chrono::hours(1)).count());
  return cb.ContainerLogs(ctx, ref, since);
}

base::Result<std::string> ProcessLogText(Manager& m, const std::string& id) {
  DeployCallbacks& cb = m.callbacks();
  if (!cb.HasProcessLogs()) {
    return base::Unavailable("supervisor not accessible through callbacks");
  }
  VT_ASSIGN_OR_RETURN(std::vector<std::string> lines, cb.ProcessLogs(id));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

void StackLogs(Manager& m, http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  if (!IsValidStackName(name)) return http::SendError(w, 400, "BAD_REQUEST", "invalid stack name");
  auto s = m.DeployerFor(name).LoadState();
  if (!s) return http::SendError(w, 404, "NOT_FOUND", "stack not found");
  const Context ctx = Context(m.clock()).WithCancel([&w] { return w.ClientGone(); });
  base::Json logs = base::Json::object();
  for (const auto& [svc, e] : s->services) {
    base::Result<std::string> text = std::string();
    if (!e.container_id.empty()) {
      text = ContainerLogText(m, ctx, e.container_id);
    } else if (!e.process_id.empty()) {
      text = ProcessLogText(m, e.process_id);
    } else {
      continue;
    }
    logs[svc] = text ? *text : "error retrieving logs: " + text.error().message();
  }
  base::Json reply = base::Json::object();
  reply["name"] = s->name;
  reply["status"] = s->status;
  reply["logs"] = std::move(logs);
  auto body = base::WriteJSON(reply);
  if (!body) return http::SendInternalError(w, "internal error", body.error());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body + "\n");
}

}  // namespace vt::stack
