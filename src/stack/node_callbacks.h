// NodeCallbacks: the deploy callbacks of the node. Each step of a stack becomes calls of the
// Docker client (under 15-second deadlines), the process supervisor and the mesh ingress
// client; a piece the node does not have answers as documented (deploys fail with a clear
// message, stops and removals of containers succeed at once). The ingress client is replaced
// while the node runs (the settings update): it sits behind a read-write lock and calls run
// outside it on the client that was read. Thread-safe. The Docker client and the supervisor
// outlive it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "stack/callbacks.h"
#include "stack/networks.h"
#include "stack/owned_names.h"
#include "workload/account.h"

namespace vt::docker {
class Client;
struct CreateRequest;
}  // namespace vt::docker
namespace vt::meshingress {
class Client;
}

namespace vt::stack {

class NodeCallbacks : public DeployCallbacks,
                      public DomainRemover,
                      public NetworkRemover,
                      public ContainerLogSource,
                      public ProcessLogSource {
 public:
  // `docker` and `supervisor` may be null (no engine client, no supervisor);
  // `process_runtime_enabled` is read once, so a change reaches stack deploys after a restart.
  NodeCallbacks(docker::Client* docker, process::Supervisor* supervisor,
                bool process_runtime_enabled);

  void SetIngressPublisher(std::shared_ptr<const meshingress::Client> client);
  std::shared_ptr<const meshingress::Client> GetIngressPublisher() const;

  Deployed DeployDocker(const Context& ctx, const std::string& stack, const std::string& service,
                        const Service& svc) override;
  base::Status DeployDomain(const Domain& domain, const StackFile& file) override;
  Deployed DeployProcess(const Context& ctx, const std::string& stack, const std::string& service,
                         const Service& svc) override;
  Deployed DeployStatic(const Context& ctx, const std::string& stack, const std::string& service,
                        const Service& svc) override;
  base::Status RemoveDocker(const std::string& service, const std::string& ref) override;
  base::Status StopDocker(const std::string& service, const std::string& ref) override;
  base::Status StopProcess(const std::string& service, const std::string& id) override;

  // A container that the node starts again itself (no engine policy, bind mounts) and that
  // exited is kBetweenStarts.
  Presence ContainerPresence(const std::string& ref) override;
  Presence ProcessPresence(const std::string& id) override;
  Owner ContainerOwner(const std::string& stack, const std::string& service,
                       const std::string& ref) override;

  // Domains and networks are always removable; logs only from a client or supervisor it has.
  DomainRemover* domain_remover() override { return this; }
  NetworkRemover* network_remover() override { return this; }
  ContainerLogSource* container_logs() override { return docker_ != nullptr ? this : nullptr; }
  ProcessLogSource* process_logs() override { return supervisor_ != nullptr ? this : nullptr; }

  base::Status RemoveDomain(const Context& ctx, const Domain& domain,
                            const StackFile* file) override;
  // Removes the network of exactly this engine name, and only one of the node's own stack or
  // project networks ("mv_stack_", "mv_proj_"); nothing when there is none.
  base::Status RemoveNetwork(const Context& ctx, const std::string& name) override;
  base::Result<std::string> ContainerLogs(const Context& ctx, const std::string& ref,
                                          base::Time since) override;
  base::Result<std::vector<std::string>> ProcessLogs(const std::string& id) override;
  base::Status FollowContainerLogs(const Context& ctx, const std::string& ref, base::Time since,
                                   const LogSink& sink) override;
  base::Status FollowProcessLogs(const Context& ctx, const std::string& id,
                                 const LogSink& sink) override;

 private:
  // The network `plan` names, made with its owner's label when missing. One of that name
  // without the label (made by hand or by an earlier version) is removed first when nothing
  // uses it, else refused.
  base::Status EnsureOwnedNetwork(const Context& ctx, const NetworkPlan& plan);
  // Adds the database network of the context's owner to `req` when that owner has one.
  base::Status JoinOwnerDatabases(const Context& ctx, docker::CreateRequest* req);
  // The host account of the context's owner that its containers belong to
  // (workload::ContainerAccountFor), from the supervisor's record of accounts.
  base::Result<std::optional<workload::Account>> ContainerAccount(const Context& ctx) const;
  // Refuses a container name that a container not made for this service holds.
  base::Status CheckNameFree(const Context& ctx, const std::string& stack,
                             const std::string& service, const std::string& name);

  docker::Client* const docker_;
  process::Supervisor* const supervisor_;
  const bool process_runtime_enabled_;
  mutable base::SharedMutex mu_;
  std::shared_ptr<const meshingress::Client> ingress_ VT_GUARDED_BY(mu_);
};

// The memory limit of a stack's container whose service names none (and of every static
// site's), well within the bound an operator's host processes share.
inline constexpr int64_t kDefaultContainerMemoryMB = 512;

// The port a route to `svc` leads to: the first host port above 0, else the service's port.
int RouteTargetPort(const Service& svc);

}  // namespace vt::stack
