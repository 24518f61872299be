// The node's one road to the local Docker engine. `Client` is the interface that every user of
// the Docker layer holds (HTTP endpoints, stack deploy callbacks, database containers, health,
// telemetry); `NewClient` builds the real one over the engine's unix socket (the node's HTTP
// client, API 1.41).
// Tests of other parts may implement `Client` with a fake. One Client serves every thread at
// once; it adds no deadline, retry or cache: each call runs under the caller's `Ctx`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "workload/account.h"

namespace vt::docker {

// The caller's cancellation and deadline for one daemon call (or one stream's reads).
struct Ctx {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;  // polled while the call waits; may be empty

  static Ctx Background() { return {}; }
  static Ctx Timeout(std::chrono::milliseconds d) {
    return {std::chrono::steady_clock::now() + d, {}};
  }
  Ctx WithCancel(std::function<bool()> f) const { return {deadline, std::move(f)}; }
  bool Cancelled() const { return cancelled && cancelled(); }
  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

struct PortMapping {
  int64_t container_port = 0;
  int64_t host_port = 0;  // always published on 127.0.0.1
  std::string protocol;   // exactly "udp" selects UDP, everything else TCP
};

struct VolumeMapping {
  std::string host_path;  // must pass the mount check
  std::string container_path;
  bool read_only = false;
};

struct Port {
  uint16_t private_port = 0;
  uint16_t public_port = 0;  // 0 when not published
  std::string ip;
  std::string protocol;  // "tcp" or "udp"
};

struct ContainerInfo {
  std::string id;
  std::string name;  // first name without its leading "/"
  std::string image;
  std::string status;         // the daemon's status text
  std::string state;          // "running", "exited", ...
  std::string health_status;  // "healthy", "none" (no health check), "unknown" (inspect failed)
  std::optional<std::vector<Port>> ports;  // null when the container has no port entries
  double cpu_percent = 0;                  // not filled by listings
  uint64_t mem_usage = 0;                  // not filled by listings
};

struct ImageInfo {
  std::string id;
  std::vector<std::string> repo_tags;
  int64_t size = 0;
  int64_t created = 0;  // seconds since the epoch
};

struct VolumeInfo {
  std::string name, driver, mountpoint, created_at;
};

struct NetworkInfo {
  std::string id, name, driver;
  std::map<std::string, std::string> labels;
};

// One statistics sample of a container. cpu_percent is 100 per fully used CPU and is computed
// between this sample and `previous` (see ComputeCPUPercent).
struct ContainerStats {
  std::string container_id;
  double cpu_percent = 0;
  uint64_t memory_usage = 0;
  uint64_t memory_limit = 0;
};

// The CPU counters of one sample, as the engine reports them.
struct CPUSample {
  uint64_t total_usage = 0;   // cpu_stats.cpu_usage.total_usage
  uint64_t system_usage = 0;  // cpu_stats.system_cpu_usage
  uint32_t online_cpus = 0;
};

// (cpu delta / system delta) * cpus * 100 when both system usages and both deltas are above 0
// (cpus 1 when the engine reports 0), else 0.
double ComputeCPUPercent(const CPUSample& previous, const CPUSample& current);

// The state of one container as inspected.
struct ContainerState {
  std::string status;  // "running", "exited", "created", ...
  bool running = false;
  std::string name;                        // without its leading "/"
  std::string restart_policy;              // HostConfig.RestartPolicy.Name ("no", "unless-stopped")
  std::vector<std::string> mount_sources;  // host paths of its bind mounts and volumes
  std::vector<std::string> bind_sources;   // host paths of the bind mounts alone
  // The pinned bind mounts (docker/pins.h): the pin the engine mounts and the real source that
  // the pin is bound to at each start. mount_sources and bind_sources hold the real source.
  struct Pinned {
    std::string pin, source;
  };
  std::vector<Pinned> pins;
  std::map<std::string, std::string> labels;  // Config.Labels
};

struct CreateRequest {
  std::string name;
  std::string image;
  std::string command;           // run as /bin/sh -c <command>; empty keeps the image's command
  std::vector<std::string> env;  // "NAME=value"
  std::vector<PortMapping> ports;
  std::vector<VolumeMapping> volumes;
  std::vector<std::string> networks;  // the first is the network mode, with the name as alias
  int64_t memory_mb = 0;              // 0: no limit
  double cpu_limit = 0;               // cores; 0: no limit
  // Set only by the node's own code paths, never from a request body: the project whose
  // workspace this container may mount (a project's stack), and whether it is a managed
  // database's container mounting its data directory (see MountPolicy).
  std::string project_slug;
  bool database_data = false;
  // The node starts this container again itself after each exit (checking its mounts first),
  // so the engine gets no restart policy for it.
  bool restart_by_node = false;
  // The host account of the user who deploys it (workload::ContainerAccountFor); never from a
  // request body. Each bind source must be this account's (docker/create.h), and on an engine
  // that does not remap users a container with one runs as it (workload::ContainerUser). Empty
  // where the node does not run as root.
  std::optional<workload::Account> account;
  // Further labels the node gives the container (who owns it); never from a request body.
  std::vector<std::pair<std::string, std::string>> labels;
};

// A readable, closable byte stream from the daemon (container logs, pull progress).
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the stream. Fails when the transfer
  // fails or the stream's Ctx is cancelled or expired.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the transfer; later reads report the end. Idempotent.
  virtual void Close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual base::Status Ping(const Ctx& ctx) = 0;
  // Releases what the client keeps between calls (the real one keeps no connection); never
  // fails.
  virtual void Close() = 0;

  // Every container (stopped ones too), each inspected once for its health summary.
  virtual base::Result<std::vector<ContainerInfo>> ListContainers(const Ctx& ctx) = 0;
  virtual base::Result<ContainerState> InspectContainer(const Ctx& ctx, const std::string& id) = 0;
  // Checks the request, creates the container (not started) and connects its further networks;
  // returns the container id. See docker/create.h for the checks.
  virtual base::Result<std::string> CreateContainer(const Ctx& ctx, const CreateRequest& req) = 0;
  // The real client inspects the container first and refuses the start when a bind source
  // fails ValidateStartMounts (docker/create.h): the engine resolves it again at every start.
  // A pinned container's sources are bound onto its pins for the start (docker/pins.h).
  virtual base::Status StartContainer(const Ctx& ctx, const std::string& id) = 0;
  // The timeout is sent in whole seconds (the fraction dropped).
  virtual base::Status StopContainer(const Ctx& ctx, const std::string& id,
                                     std::chrono::milliseconds timeout) = 0;
  // Checked as StartContainer is.
  virtual base::Status RestartContainer(const Ctx& ctx, const std::string& id,
                                        std::chrono::milliseconds timeout) = 0;
  virtual base::Status RemoveContainer(const Ctx& ctx, const std::string& id, bool force) = 0;
  // Standard output and standard error since `since` (the zero time: the whole log), as the
  // daemon frames them (docker/logframes.h takes the frames apart). With `timestamps` each line
  // begins with the time the container wrote it (RFC 3339, nanoseconds) and a blank.
  virtual base::Result<std::unique_ptr<Stream>> ContainerLogs(const Ctx& ctx, const std::string& id,
                                                              base::Time since, bool follow,
                                                              bool timestamps) = 0;
  // One sample, not streamed. cpu_percent is 0: the caller computes it between two samples
  // with `cpu` (see Manager::GetContainerStats).
  virtual base::Result<ContainerStats> ContainerStatsSample(const Ctx& ctx, const std::string& id,
                                                            CPUSample* cpu) = 0;

  // Pulls `ref` and reads the progress to its end; a failure inside the progress (an error
  // member) is returned as a failure.
  virtual base::Status ImagePull(const Ctx& ctx, const std::string& ref) = 0;
  // The progress stream of a pull (JSON values one after another).
  virtual base::Result<std::unique_ptr<Stream>> ImagePullStream(const Ctx& ctx,
                                                                const std::string& ref) = 0;
  // Sets the engine's restart policy of an existing container ("no", "unless-stopped"). The
  // default answers that the client cannot.
  virtual base::Status SetRestartPolicy(const Ctx& ctx, const std::string& id,
                                        const std::string& policy) {
    (void)ctx, (void)id, (void)policy;
    return base::Unavailable("docker update not available");
  }
  // The engine's container events as they happen, one JSON object a line (a stream that never
  // ends by itself). The default answers that the client has none.
  virtual base::Result<std::unique_ptr<Stream>> ContainerEvents(const Ctx& ctx) {
    (void)ctx;
    return base::Unavailable("docker events not available");
  }
  // The names of the containers, running or not, that the network `name` holds: a stopped one
  // keeps its place on it and cannot start once it is gone. The default answers that the client
  // cannot tell.
  virtual base::Result<std::vector<std::string>> ContainersOnNetwork(const Ctx& ctx,
                                                                     const std::string& name) {
    (void)ctx, (void)name;
    return base::Unavailable("container listing by network not available");
  }
  virtual base::Result<std::vector<ImageInfo>> ListImages(const Ctx& ctx) = 0;
  virtual base::Status RemoveImage(const Ctx& ctx, const std::string& ref, bool force) = 0;

  virtual base::Result<std::vector<VolumeInfo>> ListVolumes(const Ctx& ctx) = 0;
  virtual base::Status CreateVolume(const Ctx& ctx, const std::string& name,
                                    const std::string& driver) = 0;
  virtual base::Status RemoveVolume(const Ctx& ctx, const std::string& name, bool force) = 0;

  virtual base::Result<std::vector<NetworkInfo>> ListNetworks(const Ctx& ctx) = 0;
  // Always sent with CheckDuplicate, so a second network of one name is refused.
  virtual base::Status CreateNetwork(const Ctx& ctx, const std::string& name,
                                     const std::string& driver) = 0;
  // A bridge network made for the node's own use, carrying `labels` (who owns it); sent with
  // CheckDuplicate. The default answers that the client cannot.
  virtual base::Status CreateOwnedNetwork(const Ctx& ctx, const std::string& name,
                                          const std::map<std::string, std::string>& labels) {
    (void)ctx, (void)name, (void)labels;
    return base::Unavailable("labelled networks not available");
  }
  // Fails with "remove network %s (may have attached containers): %v".
  virtual base::Status RemoveNetwork(const Ctx& ctx, const std::string& id) = 0;

  // Whether a network named `name` exists and carries every label of `labels`.
  base::Result<bool> HasOwnedNetwork(const Ctx& ctx, const std::string& name,
                                     const std::map<std::string, std::string>& labels);
  // The network `name` carrying `labels` (CreateOwnedNetwork), made when missing. One of that
  // name without them (made by hand or by an earlier version) is removed first when nothing
  // uses it, else refused with "network %q was not made for <what> and is in use".
  base::Status EnsureOwnedNetwork(const Ctx& ctx, const std::string& name,
                                  const std::map<std::string, std::string>& labels,
                                  std::string_view what);
};

// Where the mount check looks: host paths that containers may bind-mount.
struct MountPolicy {
  // The directories the node keeps its state and its tenants' data in: a mount source that is,
  // contains or lies inside one is refused.
  std::vector<std::string> protected_paths;
  // The managed databases' data tree: a database container's request (CreateRequest::
  // database_data) may mount a directory strictly inside it, and nothing else may.
  std::string database_root;
  // The root of the projects' workspaces: a project's stack (CreateRequest::project_slug) may
  // mount inside its own workspace, <project_root>/<slug>.
  std::string project_root;
};

struct ClientOptions {
  std::string socket_path = "/var/run/docker.sock";
  // The policy of each container create, asked afresh every time (the node's paths follow
  // its live settings); empty: no protected paths.
  std::function<MountPolicy()> mounts;
  // Where containers that the node starts itself (CreateRequest::restart_by_node) get their
  // mount pins (docker/pins.h); empty, or a process that cannot pin: their bind sources are
  // handed to the engine as they are, checked before each start.
  std::string pin_root;
};

// The real client. Fails with "docker client: %v" when the options cannot be used (an empty
// socket path); an engine that does not run shows only in the calls.
base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);

// True when a failure is the caller's (the daemon answered 404, 400 or 409, or the text says
// "invalid" or "bad parameter").
bool IsClientError(const base::Error& err);

}  // namespace vt::docker
