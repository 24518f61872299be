// The Docker part of the node: the engine client (built from DOCKER_HOST, default the local
// unix socket; the engine is not required to answer at start), its manager with the 18 Docker
// endpoints, the "docker" health entry (an engine ping) and the close of idle connections at
// shutdown. Later parts (stacks, projects, databases, telemetry) take client() or manager();
// both live as long as the part.
#pragma once

#include <memory>

#include "config/config.h"
#include "docker/client.h"
#include "docker/manager.h"
#include "module/part.h"

namespace vt::docker {

class DockerPart : public module::Part {
 public:
  virtual Client& client() = 0;
  virtual Manager& manager() = 0;
  // An engine ping for the readiness report.
  virtual base::Status Ping() = 0;
};

// Null (and the reason logged) when no client can be built from the environment. `client`
// replaces the real one (tests); the part then owns it.
std::unique_ptr<DockerPart> NewPart(const config::Config* cfg,
                                    std::unique_ptr<Client> client = nullptr);

// The mount policy of a configuration: its state paths protected, the databases' data tree
// handed out.
MountPolicy NodeMountPolicy(const config::Config& cfg);

}  // namespace vt::docker
