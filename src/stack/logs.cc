// Stack logs: one snapshot of recent output per service, the last hour of each container's
// output from the engine and what each supervised process still holds in its ring.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http/send.h"
#include "stack/handlers.h"

namespace vt::stack {
namespace {

// The newest part of a container's output kept for one reply, so a busy container cannot
// make the node hold its whole hour in memory many times over.
constexpr size_t kMaxContainerLogBytes = 4 << 20;

base::Result<std::string> ContainerLogText(Manager& m, const Context& ctx, const std::string& ref) {
  DeployCallbacks& cb = m.callbacks();
  if (!cb.HasContainerLogs()) {
    return base::Unavailable("docker client not accessible through callbacks");
  }
  const base::Time since = base::Time::FromUnix(
      m.clock().Now().Unix() - std::chrono::seconds(std::chrono::hours(1)).count());
  auto raw = cb.ContainerLogs(ctx, ref, since);
  if (!raw) return base::Wrap(raw.error(), "docker logs");
  std::string text = DemuxDockerLogs(*raw);
  if (text.size() > kMaxContainerLogBytes) text.erase(0, text.size() - kMaxContainerLogBytes);
  return text;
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

std::string DemuxDockerLogs(std::string_view stream) {
  std::string out;
  size_t pos = 0;
  while (pos + 8 <= stream.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    const size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
    pos += 8;
    const size_t take = std::min(len, stream.size() - pos);
    out.append(stream.substr(pos, take));
    pos += take;
  }
  return out;
}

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
  if (!body) return http::SendError(w, 500, "INTERNAL_ERROR", body.error().message());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body + "\n");
}

}  // namespace vt::stack
