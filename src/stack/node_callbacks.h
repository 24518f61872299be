// NodeCallbacks: the deploy callbacks of the node. Each step of a stack becomes calls of the
// container engine, the process supervisor and the mesh ingress publisher; a piece the node
// does not have answers as documented (deploys fail with a clear message, stops and removals
// succeed at once). The publisher may be replaced while the node runs (the settings update);
// it sits behind a read-write lock and calls run outside it on the publisher that was read.
// Thread-safe. What it is given outlives it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "stack/callbacks.h"

namespace vt::stack {

// What publishing a stack's domains needs of the mesh ingress client.
class IngressPublisher {
 public:
  struct Spec {
    std::string name;
    std::string public_host;
    std::string path;
    int target_port = 0;
    std::string upstream_protocol;  // "" means "http"
  };
  virtual ~IngressPublisher() = default;
  virtual std::string ServiceName(const std::string& stack, const std::string& domain,
                                  const std::string& path) const = 0;
  virtual base::Status Publish(const Spec& spec) = 0;
  virtual base::Status Unpublish(const Context& ctx, const std::string& name) = 0;
};

class NodeCallbacks : public DeployCallbacks {
 public:
  // `process_runtime_enabled` is read once: a change reaches stack deploys after a restart.
  explicit NodeCallbacks(bool process_runtime_enabled);

  void SetIngressPublisher(std::shared_ptr<IngressPublisher> publisher);
  std::shared_ptr<IngressPublisher> GetIngressPublisher() const;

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

  bool HasRemoveDomain() const override { return true; }
  base::Status RemoveDomain(const Context& ctx, const Domain& domain,
                            const StackFile* file) override;
  bool HasRemoveNetwork() const override { return true; }
  base::Status RemoveNetwork(const Context& ctx, const std::string& name) override;

 private:
  const bool process_runtime_enabled_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<IngressPublisher> publisher_;  // Guarded by mu_.
};

// The port a route of `svc` leads to: the first host port above 0, else the service's port.
int RouteTargetPort(const Service& svc);

}  // namespace vt::stack
