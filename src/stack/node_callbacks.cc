/*
 * Carries out the steps of a stack deploy on this node by turning services, domains and networks
 * into engine, supervisor and ingress calls. A container deploy checks its input first, then that
 * the container name is free, then creates and starts, and hands back a reference beside its
 * status; the stop, remove, presence and log methods take such a reference. Private helpers that
 * talk to the engine rely on their callers having ruled out a null Docker client. Only the ingress
 * client changes after construction, so it alone is locked.
 */
#include "stack/node_callbacks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/strings.h"
#include "docker/client.h"
#include "docker/create.h"
#include "docker/database_containers.h"
#include "docker/logframes.h"
#include "docker/registry.h"
#include "meshingress/client.h"
#include "process/cgroup.h"
#include "process/environment.h"
#include "process/supervisor.h"
#include "stack/manager.h"
#include "stack/networks.h"

namespace vt::stack {
namespace {

static_assert(kDefaultContainerMemoryMB <= process::kTenantMemoryMB,
              "a stack container's default memory lies within the operator's bound");

// The limit holds for one engine call, not for a whole deploy. A Docker service with two networks
// and an owner needs a name check, two network calls, a database network check, a create and a
// start: six limits of 15 seconds, so up to about 90 seconds when the context has no deadline.
constexpr auto kNodeDockerTimeout = std::chrono::seconds(15);
// A status read asks the engine about each container it shows; an engine that does not answer
// leaves the record as it stands after this long.
constexpr auto kPresenceTimeout = std::chrono::seconds(5);
// Fixed here and not taken from the stack file, which is why DeployStatic has no registry check as
// DeployDocker does.
constexpr std::string_view kStaticImage = "nginx:alpine";
// Where the nginx image serves files from. DeployStatic mounts the site here and also accepts it
// as a volume's container path, so the image and this path must change together.
constexpr std::string_view kStaticRoot = "/usr/share/nginx/html";
// The newest part of a container's output kept for one reply, so a busy container cannot make
// the node hold its whole hour of output for every request.
constexpr size_t kMaxContainerLogBytes = 4 << 20;

// The docker call context of a deploy step: the step's cancellation, and the earlier of its
// deadline and 15 seconds from now.
docker::Ctx DockerCtx(const Context& ctx) {
  // Worked out afresh at each call, so pass a new DockerCtx to each engine call instead of sharing
  // one. With 40 seconds left the call gets 15 seconds; with 3.2 seconds left it gets 3200 ms;
  // without a deadline it gets the full 15 seconds.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(kNodeDockerTimeout));
  if (auto left = ctx.Remaining(); left) {
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  // The lambda holds its own copy of the context, so the cancellation check does not depend on how
  // long the caller's reference lives.
  return docker::Ctx::Timeout(limit).WithCancel([ctx] { return ctx.Done(); });
}

// Gives the "NAME=value" texts the engine expects, so PORT with value 80 becomes "PORT=80". An
// empty value still yields "NAME=".
std::vector<std::string> EnvTexts(const Service& svc) {
  std::vector<std::string> env;
  for (const auto& [name, value] : svc.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

// Ports {0, 8080} give 8080, since a host port of 0 is passed over. With no host port set and a
// service port of 3000 the result is 3000. When neither is set the result is not positive, which
// DeployDomain refuses.
int RouteTargetPort(const Service& svc) {
  for (const PortMapping& p : svc.ports) {
    if (p.host_port > 0) return p.host_port;
  }
  return svc.port;
}

// Without a supervisor the lookup still runs, with a null record of accounts. An empty optional is
// a valid answer and goes into the create request as it is; only an error stops the deploy.
base::Result<std::optional<workload::Account>> NodeCallbacks::ContainerAccount(
    const Context& ctx) const {
  auto account = workload::ContainerAccountFor(
      supervisor_ != nullptr ? supervisor_->accounts() : nullptr, ctx.owner_id());
  if (!account) return base::Wrap(account.error(), "host account of the deploying user");
  return account;
}

NodeCallbacks::NodeCallbacks(docker::Client* docker, process::Supervisor* supervisor,
                             bool process_runtime_enabled)
    : docker_(docker), supervisor_(supervisor), process_runtime_enabled_(process_runtime_enabled) {}

void NodeCallbacks::SetIngressPublisher(std::shared_ptr<const meshingress::Client> client) {
  base::WriterLock lock(mu_);
  ingress_ = std::move(client);
}

// Returns a counted reference, so a client that SetIngressPublisher replaces stays alive until
// calls already using it have ended. Callers read it once and keep it, which sends all routes of
// one domain through the same client.
std::shared_ptr<const meshingress::Client> NodeCallbacks::GetIngressPublisher() const {
  base::ReaderLock lock(mu_);
  return ingress_;
}

// Checks that need no engine come first, then the name and the account, and only then are networks
// and the container made, so a refused service leaves nothing behind. The reference is empty until
// the container exists.
Deployed NodeCallbacks::DeployDocker(const Context& ctx, const std::string& stack,
                                     const std::string& service, const Service& svc) {
  if (docker_ == nullptr) return {"", base::Unavailable("docker manager not available")};
  if (auto st = docker::ValidateImageRegistry(svc.image); !st) {
    return {"", base::Wrap(st.error(), "image registry not allowed")};
  }
  if (auto st = process::ValidateContainerEnv(svc.env); !st) {
    return {"", base::Wrap(st.error(), "invalid environment")};
  }
  // Every network is checked before anything is made.
  std::vector<NetworkPlan> plans;
  // The plans are kept, not just checked, so the names and labels used further down are exactly
  // those that passed.
  for (const std::string& net : svc.networks) {
    auto plan = PlanNetwork(stack, net);
    if (!plan) return {"", plan.error()};
    plans.push_back(std::move(*plan));
  }
  const std::string name = DockerContainerName(stack, service);
  if (auto st = CheckNameFree(ctx, stack, service, name); !st) return {"", st};
  auto account = ContainerAccount(ctx);
  if (!account) return {"", account.error()};
  // A memory limit of 0 or below becomes 512 MB, while the CPU limit is passed on unchanged.
  // Designated initializers must follow the order in which CreateRequest declares its fields.
  docker::CreateRequest req{
      .name = name,
      .image = svc.image,
      .command = svc.command,
      .env = EnvTexts(svc),
      .memory_mb = svc.memory_limit_mb > 0 ? svc.memory_limit_mb : kDefaultContainerMemoryMB,
      .cpu_limit = svc.cpu_limit,
      .account = std::move(*account),
      .labels = ContainerLabels(stack, service)};
  // Only project deployments may use the project prefix (the manager refuses it elsewhere):
  // such a stack may mount its own project's workspace.
  req.project_slug = std::string(ProjectSlugOf(stack));
  // Any protocol text other than exactly "udp", the empty one included, is published as tcp.
  for (const PortMapping& p : svc.ports) {
    req.ports.push_back({p.container_port, p.host_port, p.protocol == "udp" ? "udp" : "tcp"});
  }
  for (const VolumeMapping& v : svc.volumes) {
    req.volumes.push_back({v.host_path, v.container_path, v.read_only});
  }
  // The engine would start it again over its mount sources unchecked (ContainerKeeper does).
  req.restart_by_node = !req.volumes.empty();
  // Networks must exist before the container that names them is created. Each is ensured under its
  // owner's labels, and the first failure ends the deploy before any container is made.
  for (const NetworkPlan& plan : plans) {
    if (auto st = EnsureOwnedNetwork(ctx, plan); !st) {
      return {"", base::Wrap(st.error(), fmt::format("ensure network {}", plan.engine_name))};
    }
    req.networks.push_back(plan.engine_name);
  }
  if (auto st = JoinOwnerDatabases(ctx, &req); !st) return {"", st};
  auto id = docker_->CreateContainer(DockerCtx(ctx), req);
  if (!id) return {"", id.error()};
  // The container exists now, so a failed start still returns its id; with an empty reference the
  // caller could not remove it.
  if (auto st = docker_->StartContainer(DockerCtx(ctx), *id); !st) return {*id, st};
  return {*id, base::Ok()};
}

// Serves a host directory through an nginx container. Unlike DeployDocker it returns the
// container's name as the reference, and it does not join the networks the service lists.
Deployed NodeCallbacks::DeployStatic(const Context& ctx, const std::string& stack,
                                     const std::string& service, const Service& svc) {
  const std::string q = base::Quote(service);
  if (docker_ == nullptr) {
    return {"", base::Unavailable(
                    fmt::format("docker manager unavailable; cannot deploy static service {}", q))};
  }
  std::string dir = svc.working_dir;
  bool read_only = true;
  // A volume aimed at one of the three known site paths overrides working_dir, and the last such
  // volume wins. With working_dir "/a" and a volume from "/b" to "/srv", "/b" is mounted at
  // kStaticRoot with that volume's read-only setting. A directory taken from working_dir is always
  // mounted read-only.
  for (const VolumeMapping& v : svc.volumes) {
    if (v.container_path == kStaticRoot || v.container_path == "/app" ||
        v.container_path == "/srv") {
      dir = v.host_path;
      read_only = v.read_only;
    }
  }
  if (dir.empty()) {
    return {"", base::InvalidArgument(
                    fmt::format("static service {} has no host_path / working_dir", q))};
  }
  // Whether the directory exists is told only for one that may be mounted: anywhere else the
  // answer is the mount check's, the same for a missing and an existing path.
  if (auto allowed = docker::CanonicalMountSource(dir, false); !allowed) {
    return {"", base::Wrap(allowed.error(), fmt::format("static service {}", q))};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return {"", base::Wrap(base::OSError("stat", dir, errno),
                           fmt::format("static service {}: host path {}", q, dir))};
  }
  // Only the first mapping counts, and only its host port: {8080 to 3000} publishes host port 8080
  // on container port 80, where nginx listens. A first mapping without a host port is refused even
  // if a later one has it.
  const int host_port = svc.ports.empty() ? 0 : svc.ports[0].host_port;
  if (host_port == 0) {
    return {"", base::InvalidArgument(fmt::format("static service {} has no host port", q))};
  }
  const std::string name = StaticContainerName(stack, service);
  if (auto st = CheckNameFree(ctx, stack, service, name); !st) return {"", st};
  auto account = ContainerAccount(ctx);
  if (!account) return {"", account.error()};
  // The site directory is always a bind mount, so restart_by_node is always set here, by the same
  // rule that DeployDocker applies to services with volumes.
  docker::CreateRequest req{.name = name,
                            .image = std::string(kStaticImage),
                            .env = EnvTexts(svc),
                            .ports = {{80, host_port, "tcp"}},
                            .volumes = {{dir, std::string(kStaticRoot), read_only}},
                            .memory_mb = kDefaultContainerMemoryMB,
                            .restart_by_node = true,
                            .account = std::move(*account),
                            .labels = ContainerLabels(stack, service)};
  auto id = docker_->CreateContainer(DockerCtx(ctx), req);
  if (!id) return {"", base::Wrap(id.error(), fmt::format("create static container {}", name))};
  // The container exists from here on: a failed start still names it, so the deployer
  // removes it and a later deploy can create one of the same name.
  if (auto started = docker_->StartContainer(DockerCtx(ctx), *id); !started) {
    return {name, base::Wrap(started.error(), fmt::format("start static container {}", name))};
  }
  return {name, base::Ok()};
}

// The runtime switch is tested first, so a node with host processes disabled gives that answer
// whatever the service holds. The returned id is the name the supervisor knows the service by, and
// StopProcess, ProcessPresence and the process log methods look it up by such an id.
Deployed NodeCallbacks::DeployProcess(const Context& ctx, const std::string& stack,
                                      const std::string& service, const Service& svc) {
  if (!process_runtime_enabled_) {
    return {"", base::FailedPrecondition(
                    "host process runtime is disabled; deploy this workload as a Docker service")};
  }
  if (auto st = process::ValidateEnv(svc.env); !st) {
    return {"", base::Wrap(st.error(), "invalid environment")};
  }
  if (supervisor_ == nullptr) return {"", base::Unavailable("process supervisor not available")};
  const std::string id = ProcessServiceID(stack, service);
  process::Service def = process::ServiceFrom(id, id, svc, svc.env);
  // It runs as the deploying user's recorded account, in that user's share of the cgroup tree
  // and its bounds; only a deploy without a caller runs it as the shared account.
  def.owner = ctx.owner_id();
  // The process outlives the deploy, so the deploy's deadline is not passed on.
  if (auto st = supervisor_->StartService(def); !st) return {"", st};
  return {id, base::Ok()};
}

// Not found is handed back as an error, so the caller can tell a missing container from a stopped
// one. No deploy context is taken, so a cancelled deploy cannot cut the stop short.
base::Status NodeCallbacks::StopDocker(const std::string&, const std::string& ref) {
  if (docker_ == nullptr) return base::Ok();
  // The 10 seconds given to the container lie within the 15-second limit of the call. Raise them
  // together, or the call gives up while the engine is still waiting for the container to end.
  base::Status st = docker_->StopContainer(docker::Ctx::Timeout(kNodeDockerTimeout), ref,
                                           std::chrono::seconds(10));
  if (st || st.error().Is(base::ErrorCode::kNotFound)) return st;
  // The engine refuses to stop a container that does not run (304): that one is stopped.
  auto state = docker_->InspectContainer(docker::Ctx::Timeout(kNodeDockerTimeout), ref);
  // If the inspection fails too, or the container still runs, the error of the stop itself is
  // returned.
  if (state && !state->running) return base::Ok();
  return st;
}

// Only a clear not found counts as gone. An engine that fails or is too slow gives kUnknown, so an
// outage is not mistaken for a removed container.
Presence NodeCallbacks::ContainerPresence(const std::string& ref) {
  if (docker_ == nullptr) return Presence::kUnknown;
  auto state = docker_->InspectContainer(docker::Ctx::Timeout(kPresenceTimeout), ref);
  if (!state) {
    return state.error().Is(base::ErrorCode::kNotFound) ? Presence::kGone : Presence::kUnknown;
  }
  // A container the engine is restarting or has paused still belongs to a running service.
  if (state->running || state->status == "restarting" || state->status == "paused") {
    return Presence::kRunning;
  }
  // These three signs match what restart_by_node stands for: an exited container with policy "no"
  // and one bind mount is between starts, while the same container without a mount is simply
  // stopped.
  if (state->status == "exited" && state->restart_policy == "no" && !state->bind_sources.empty()) {
    return Presence::kBetweenStarts;
  }
  return Presence::kStopped;
}

// The labels decide, not the name. A container with a stack label that does not match this stack
// and service is kOther, and one without a stack label is kUnlabelled; a failed inspection gives
// kUnknown, never kNone.
Owner NodeCallbacks::ContainerOwner(const std::string& stack, const std::string& service,
                                    const std::string& ref) {
  if (docker_ == nullptr) return Owner::kUnknown;
  auto state = docker_->InspectContainer(docker::Ctx::Timeout(kPresenceTimeout), ref);
  if (!state) return state.error().Is(base::ErrorCode::kNotFound) ? Owner::kNone : Owner::kUnknown;
  if (LabelsNameService(state->labels, stack, service)) return Owner::kThisService;
  return state->labels.count(std::string(kStackLabel)) != 0 ? Owner::kOther : Owner::kUnlabelled;
}

// A name is free when no container holds it or when the holder carries this service's own labels,
// so a service can be deployed again. Any inspection error but not found stops the deploy, since
// the holder is then unknown. Callers must have checked that docker_ is set.
base::Status NodeCallbacks::CheckNameFree(const Context& ctx, const std::string& stack,
                                          const std::string& service, const std::string& name) {
  auto state = docker_->InspectContainer(DockerCtx(ctx), name);
  if (!state) {
    if (state.error().Is(base::ErrorCode::kNotFound)) return base::Ok();
    return base::Wrap(state.error(), fmt::format("inspect container {}", name));
  }
  if (LabelsNameService(state->labels, stack, service)) return base::Ok();
  auto owner = state->labels.find(std::string(kStackLabel));
  if (owner != state->labels.end()) {
    return base::FailedPrecondition(fmt::format("the name {} is taken by stack {}",
                                                base::Quote(name), base::Quote(owner->second)));
  }
  return base::FailedPrecondition(
      fmt::format("the name {} is taken by a workload not made for this stack", base::Quote(name)));
}

// Only joins a network that is already there and never makes one. The lookup passes the owner's
// labels along with the name, and a failed lookup fails the deploy instead of starting the
// container without its databases. A context without an owner adds nothing.
base::Status NodeCallbacks::JoinOwnerDatabases(const Context& ctx, docker::CreateRequest* req) {
  if (ctx.owner_id().empty()) return base::Ok();
  const std::string net = docker::DatabaseNetworkName(ctx.owner_id());
  auto has =
      docker_->HasOwnedNetwork(DockerCtx(ctx), net, docker::DatabaseNetworkLabels(ctx.owner_id()));
  if (!has) return base::Wrap(has.error(), "list networks");
  if (*has) req->networks.push_back(net);
  return base::Ok();
}

base::Status NodeCallbacks::EnsureOwnedNetwork(const Context& ctx, const NetworkPlan& plan) {
  return docker_->EnsureOwnedNetwork(DockerCtx(ctx), plan.engine_name, plan.labels, "this stack");
}

Presence NodeCallbacks::ProcessPresence(const std::string& id) {
  if (supervisor_ == nullptr) return Presence::kUnknown;
  auto status = supervisor_->GetStatus(id);
  if (!status) {
    return status.error().Is(base::ErrorCode::kNotFound) ? Presence::kGone : Presence::kUnknown;
  }
  // Every status other than these two counts as running, so a new supervisor status that means
  // "not running" must be added here.
  if (status->status == "stopped" || status->status == "exited") return Presence::kStopped;
  return Presence::kRunning;
}

base::Status NodeCallbacks::RemoveDocker(const std::string&, const std::string& ref) {
  if (docker_ == nullptr) return base::Ok();
  return docker_->RemoveContainer(docker::Ctx::Timeout(kNodeDockerTimeout), ref, true);
}

// Without a supervisor this answers not found, unlike StopDocker, which succeeds without a Docker
// client.
base::Status NodeCallbacks::StopProcess(const std::string&, const std::string& id) {
  if (supervisor_ == nullptr) return base::NotFound(fmt::format("service {} not found", id));
  return supervisor_->StopService(id);
}

// Publishes the routes in file order and ends at the first failure. Each route is checked just
// before it is published, so an unknown service in the second route is found after the first has
// gone out.
base::Status NodeCallbacks::DeployDomain(const Domain& domain, const StackFile& file) {
  std::shared_ptr<const meshingress::Client> pub = GetIngressPublisher();
  if (!pub) {
    return base::FailedPrecondition(
        "mesh ingress not configured; set "
        "MORVEK_VANTRELL_MESH_COORDINATOR_URL/TOKEN/PEER_ID to publish domains");
  }
  for (const Route& r : domain.routes) {
    auto it = file.services.find(r.service);
    if (it == file.services.end()) {
      return base::InvalidArgument(fmt::format("domain {} references unknown service {}",
                                               base::Quote(domain.name), base::Quote(r.service)));
    }
    const int port = RouteTargetPort(it->second);
    if (port <= 0) {
      return base::InvalidArgument(
          fmt::format("domain {} route {} service {} has no published port",
                      base::Quote(domain.name), base::Quote(r.path), base::Quote(r.service)));
    }
    // The published name is built from the stack, the domain and the path. RemoveDomain builds it
    // again from the same three values, so a change here must be made there too, or removal looks
    // for the wrong name.
    meshingress::PublishSpec spec{.name = pub->ServiceName(file.name, domain.name, r.path),
                                  .public_host = domain.name,
                                  .path = r.path,
                                  .target_port = port,
                                  .upstream_protocol = "http"};
    auto published = pub->Publish(meshingress::Call{}, spec);
    if (!published) return published.error();
  }
  return base::Ok();
}

// Without the stack file the published names cannot be rebuilt, so there is nothing to ask for and
// the call succeeds.
base::Status NodeCallbacks::RemoveDomain(const Context& ctx, const Domain& domain,
                                         const StackFile* file) {
  std::shared_ptr<const meshingress::Client> pub = GetIngressPublisher();
  if (!pub || file == nullptr) return base::Ok();
  meshingress::Call call;
  // The ingress call takes a point in time, so the remaining time is added to the steady clock
  // once and all routes share that one deadline. Without a deadline on the context the field keeps
  // its default.
  if (auto left = ctx.Remaining(); left) {
    call.deadline = std::chrono::steady_clock::now() + *left;
  }
  base::Status last;
  // A failure does not end the loop, so one bad route does not keep the others published. When
  // several fail, only the last error is returned.
  for (const Route& r : domain.routes) {
    if (auto st = pub->Unpublish(call, pub->ServiceName(file->name, domain.name, r.path)); !st) {
      last = st;
    }
  }
  return last;
}

base::Status NodeCallbacks::RemoveNetwork(const Context& ctx, const std::string& name) {
  if (docker_ == nullptr) return base::Ok();
  // Any other name, such as "bridge", succeeds with nothing done, so a wrong name cannot take away
  // a network outside the node's two prefixes.
  if (!base::StartsWith(name, kStackNetworkPrefix) &&
      !base::StartsWith(name, kOwnedNetworkPrefix)) {
    return base::Ok();
  }
  auto nets = docker_->ListNetworks(DockerCtx(ctx));
  if (!nets) return nets.error();
  for (const docker::NetworkInfo& n : *nets) {
    // The name must match in full, so "mv_stack_shop.front" does not remove
    // "mv_stack_shop.front2". Removal goes by the id from the listing, which points at exactly the
    // network that was matched.
    if (n.name == name) return docker_->RemoveNetwork(DockerCtx(ctx), n.id);
  }
  return base::Ok();
}

base::Result<std::string> NodeCallbacks::ContainerLogs(const Context& ctx, const std::string& ref,
                                                       base::Time since) {
  if (docker_ == nullptr) {
    return base::Unavailable("docker client not accessible through callbacks");
  }
  // Has no 15-second limit, because reading a long log may take longer; only the caller's context
  // ends it early.
  docker::Ctx dctx = docker::Ctx::Background().WithCancel([ctx] { return ctx.Done(); });
  auto stream = docker_->ContainerLogs(dctx, ref, since, false, false);
  if (!stream) return base::Wrap(stream.error(), "docker logs");
  // Kept across reads, since one of the engine's log frames may be split between two of them.
  docker::LogDemuxer demux;
  std::string text;
  char buf[16384];
  while (true) {
    auto n = (*stream)->Read(buf, sizeof(buf));
    if (!n) {
      (*stream)->Close();
      return base::Wrap(n.error(), "read logs");
    }
    if (*n == 0) break;
    demux.Feed(std::string_view(buf, *n), text);
    // Trims only past 8 MiB, back to the newest 4 MiB, so the bytes are moved once in a while and
    // not on every 16 KiB read. The cut goes by bytes, so the kept text may begin in the middle of
    // a line.
    if (text.size() > 2 * kMaxContainerLogBytes) text.erase(0, text.size() - kMaxContainerLogBytes);
  }
  (*stream)->Close();
  // The loop lets the text grow to twice the limit. Output of 5 MiB is never trimmed there and
  // loses its oldest 1 MiB here.
  if (text.size() > kMaxContainerLogBytes) text.erase(0, text.size() - kMaxContainerLogBytes);
  return text;
}

base::Result<std::vector<std::string>> NodeCallbacks::ProcessLogs(const std::string& id) {
  if (supervisor_ == nullptr) {
    return base::Unavailable("supervisor not accessible through callbacks");
  }
  auto ring = supervisor_->ServiceLogRing(id);
  if (!ring) return base::Wrap(ring.error(), "log ring");
  // Subscribing is how the held lines are read; they are moved out and the subscription is
  // cancelled at once, so no new lines are waited for.
  auto sub = (*ring)->Subscribe(0);
  std::vector<std::string> lines = std::move(sub->backlog());
  sub->Cancel();
  return lines;
}

// The sink gets pieces of text as they arrive, which need not be whole lines. The end of the
// stream, a sink that returns false and a cancelled context all end the call with Ok.
base::Status NodeCallbacks::FollowContainerLogs(const Context& ctx, const std::string& ref,
                                                base::Time since, const LogSink& sink) {
  if (docker_ == nullptr) {
    return base::Unavailable("docker client not accessible through callbacks");
  }
  docker::Ctx dctx = docker::Ctx::Background().WithCancel([ctx] { return ctx.Done(); });
  auto stream = docker_->ContainerLogs(dctx, ref, since, true, true);
  if (!stream) return base::Wrap(stream.error(), "docker logs");
  docker::LogDemuxer demux;
  std::string text;
  char buf[16384];
  base::Status st = base::Ok();
  while (!ctx.Done()) {
    auto n = (*stream)->Read(buf, sizeof(buf));
    if (!n) {
      // Cancelling the context can itself make the read fail, so an error is reported only while
      // the caller still wants output.
      if (!ctx.Done()) st = base::Wrap(n.error(), "read logs");
      break;
    }
    if (*n == 0) break;
    text.clear();
    demux.Feed(std::string_view(buf, *n), text);
    // A read may bring only part of a frame and yield no text yet; the sink is not called for
    // that.
    if (!text.empty() && !sink(text)) break;
  }
  (*stream)->Close();
  return st;
}

base::Status NodeCallbacks::FollowProcessLogs(const Context& ctx, const std::string& id,
                                              const LogSink& sink) {
  if (supervisor_ == nullptr) {
    return base::Unavailable("supervisor not accessible through callbacks");
  }
  auto ring = supervisor_->ServiceLogRing(id);
  if (!ring) return base::Wrap(ring.error(), "log ring");
  // What the ring holds, then what is written from now on, with nothing lost between.
  auto sub = (*ring)->Subscribe(0);
  for (const std::string& held : sub->backlog()) {
    if (ctx.Done() || !sink(held)) return base::Ok();
  }
  std::string line;
  while (!ctx.Done()) {
    // The wait is cut into 250 ms pieces so that a quiet process does not hold up cancellation: a
    // timeout only leads back to the loop's check of the context.
    switch (sub->Pop(&line, std::chrono::milliseconds(250))) {
      case process::LogSubscription::Next::kLine:
        if (!sink(line)) return base::Ok();
        break;
      case process::LogSubscription::Next::kClosed:
        return base::Ok();
      case process::LogSubscription::Next::kTimeout:
        break;
    }
  }
  return base::Ok();
}

}  // namespace vt::stack
