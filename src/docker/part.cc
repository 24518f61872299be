#include "docker/part.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/strings.h"
#include "docker/registry.h"
#include "module/session.h"

namespace vt::docker {
namespace {

constexpr auto kStartPingTimeout = std::chrono::seconds(2);

class Part final : public DockerPart {
 public:
  explicit Part(std::unique_ptr<Client> client) : client_(std::move(client)), manager_(*client_) {
    manager_.get_user_id = [](const http::Request& r) { return module::SessionUserID(r); };
  }

  std::string_view Name() const override { return "docker manager"; }
  Client& client() override { return *client_; }
  Manager& manager() override { return manager_; }
  base::Status Ping() override { return client_->Ping(Ctx::Background()); }

  void RegisterRoutes(module::RouteRegistrar& routes) override { manager_.RegisterRoutes(routes); }
  void AddHealth(std::vector<module::HealthEntry>& out) override {
    auto st = client_->Ping(Ctx::Background());
    if (st) {
      out.push_back({.name = "docker", .status = "ok"});
    } else {
      out.push_back({.name = "docker", .status = "error", .error = st.error().message(),
                     .degraded = true});
    }
  }
  void Stop() override { client_->Close(); }

 private:
  std::unique_ptr<Client> client_;
  Manager manager_;
};

// The engine's socket from DOCKER_HOST ("unix://<path>"), else the local default.
base::Result<std::string> SocketFromEnvironment() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host == nullptr || *host == '\0') return std::string("/var/run/docker.sock");
  std::string_view h(host);
  if (!base::StartsWith(h, "unix://")) {
    return base::InvalidArgument("docker client: unsupported DOCKER_HOST " + base::Quote(h) +
                                 " (only unix:// sockets)");
  }
  return std::string(h.substr(7));
}

std::string Parent(const std::string& path) {
  return path.empty() ? "" : std::filesystem::path(path).parent_path().string();
}

}  // namespace

MountPolicy NodeMountPolicy(const config::Config& c) {
  MountPolicy p;
  for (const std::string& s : {c.data_dir, Parent(c.db_path), c.cert_dir,
                               c.management_tls_state_dir, c.log_dir, c.mail_dir, c.compose_dir,
                               c.data_dir.empty() ? std::string() : c.data_dir + "/backups"}) {
    if (!s.empty()) p.protected_paths.push_back(s);
  }
  if (!c.data_dir.empty()) p.carve_outs.push_back(c.data_dir + "/databases");
  return p;
}

std::unique_ptr<DockerPart> NewPart(const config::Config* cfg, std::unique_ptr<Client> client) {
  if (client == nullptr) {
    auto socket = SocketFromEnvironment();
    if (!socket) {
      base::Logf("[vantrell] docker manager unavailable: {}", socket.error().message());
      return nullptr;
    }
    ClientOptions options{.socket_path = *socket};
    if (cfg != nullptr) options.mounts = NodeMountPolicy(*cfg);
    auto made = NewClient(std::move(options));
    if (!made) {
      base::Logf("[vantrell] docker manager unavailable: {}", made.error().message());
      return nullptr;
    }
    client = std::move(made).value();
  }
  if (cfg != nullptr && !cfg->docker_allowed_registries.empty()) {
    InitAllowedRegistries(cfg->docker_allowed_registries);
    base::Logf("[vantrell] docker registry whitelist: {}", cfg->docker_allowed_registries);
  }
  // The node runs without an engine too: its Docker routes then answer that it is unavailable.
  if (auto st = client->Ping(Ctx::Timeout(kStartPingTimeout)); !st) {
    base::Logf("[vantrell] docker engine unavailable: {}", st.error().message());
  }
  return std::make_unique<Part>(std::move(client));
}

}  // namespace vt::docker
