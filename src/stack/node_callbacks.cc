#include "stack/node_callbacks.h"

#include <fmt/format.h>

#include <mutex>

#include "base/strings.h"

namespace vt::stack {

NodeCallbacks::NodeCallbacks(bool process_runtime_enabled)
    : process_runtime_enabled_(process_runtime_enabled) {}

void NodeCallbacks::SetIngressPublisher(std::shared_ptr<IngressPublisher> publisher) {
  std::unique_lock lock(mu_);
  publisher_ = std::move(publisher);
}

std::shared_ptr<IngressPublisher> NodeCallbacks::GetIngressPublisher() const {
  std::shared_lock lock(mu_);
  return publisher_;
}

int RouteTargetPort(const Service& svc) {
  for (const PortMapping& p : svc.ports) {
    if (p.host_port > 0) return p.host_port;
  }
  return svc.port;
}

Deployed NodeCallbacks::DeployDocker(const Context&, const std::string&, const std::string&,
                                     const Service&) {
  return {"", base::Unavailable("docker manager not available")};
}

Deployed NodeCallbacks::DeployStatic(const Context&, const std::string&, const std::string& service,
                                     const Service&) {
  return {"", base::Unavailable(
                  fmt::format("docker manager unavailable; cannot deploy static service {}",
                              base::Quote(service)))};
}

Deployed NodeCallbacks::DeployProcess(const Context&, const std::string&, const std::string&,
                                      const Service&) {
  if (!process_runtime_enabled_) {
    return {"", base::FailedPrecondition(
                    "host process runtime is disabled; deploy this workload as a Docker service")};
  }
  return {"", base::Unavailable("process supervisor not available")};
}

base::Status NodeCallbacks::RemoveDocker(const std::string&, const std::string&) {
  return base::Ok();
}

base::Status NodeCallbacks::StopDocker(const std::string&, const std::string&) {
  return base::Ok();
}

base::Status NodeCallbacks::StopProcess(const std::string&, const std::string& id) {
  return base::NotFound(fmt::format("service {} not found", id));
}

base::Status NodeCallbacks::DeployDomain(const Domain& domain, const StackFile& file) {
  std::shared_ptr<IngressPublisher> pub = GetIngressPublisher();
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
    IngressPublisher::Spec spec{.name = pub->ServiceName(file.name, domain.name, r.path),
                                .public_host = domain.name,
                                .path = r.path,
                                .target_port = port,
                                .upstream_protocol = "http"};
    VT_TRY(pub->Publish(spec));
  }
  return base::Ok();
}

base::Status NodeCallbacks::RemoveDomain(const Context& ctx, const Domain& domain,
                                         const StackFile* file) {
  std::shared_ptr<IngressPublisher> pub = GetIngressPublisher();
  if (!pub || file == nullptr) return base::Ok();
  base::Status last;
  for (const Route& r : domain.routes) {
    if (auto st = pub->Unpublish(ctx, pub->ServiceName(file->name, domain.name, r.path)); !st) {
      last = st;
    }
  }
  return last;
}

base::Status NodeCallbacks::RemoveNetwork(const Context&, const std::string&) { return base::Ok(); }

}  // namespace vt::stack
