// The Docker part of the node: the engine client (built from DOCKER_HOST, default the local
// unix socket; the engine is not required to answer at start), its manager with the 18 Docker
// endpoints, the "docker" health entry (an engine ping) and the close of idle connections at
// shutdown. Later parts (stacks, projects, databases, telemetry) take client() or manager();
// both live as long as the part.
#pragma once

#include <functional>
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

// The node's configuration as it stands now (settings change it while the node runs).
using LiveConfig = std::function<std::shared_ptr<const config::Config>()>;

// Null (and the reason logged) when no client can be built from the environment. `client`
// replaces the real one (tests); the part then owns it. The mount check protects the paths of
// `cfg` and those of `live` at the moment of each create.
std::unique_ptr<DockerPart> NewPart(const config::Config* cfg,
                                    std::unique_ptr<Client> client = nullptr, LiveConfig live = {});

// The mount policy of a configuration: every directory of the node's state and its tenants'
// data protected (data, databases, backups, database file, configuration file, certificates, TLS
// state, logs, mail, compose, Docker, application, FTP home, project root), the databases' data
// tree and the project root named for the containers that may mount inside them.
MountPolicy NodeMountPolicy(const config::Config& cfg);
// The policy of the start-up configuration with the protected paths of `live` added and its
// project root (null: the start-up one alone).
MountPolicy MergedMountPolicy(const config::Config& started, const config::Config* live);

}  // namespace vt::docker
