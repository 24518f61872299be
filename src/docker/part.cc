/*
 * Builds the node's Docker part and ties one engine client to the manager's routes, the health
 * entry and shutdown. NewPart takes a given client or makes one from DOCKER_HOST, installs the
 * registry list if one is configured, pings once and hands ownership to a Part. Readiness and
 * health both go through the same PingGate, so they share one running ping and its answer. A
 * client built here gets a callback that merges the start-up and live configurations into a mount
 * policy whenever it is called. StopBeforeHTTP cancels the probes' ping; Stop closes the client.
 */
#include "docker/part.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "docker/registry.h"
#include "module/caller.h"

namespace vt::docker {
namespace {

// Bounds the single ping in NewPart, so a silent engine delays the start by about two seconds; the
// outcome is only logged.
constexpr auto kStartPingTimeout = std::chrono::seconds(2);

// How long a health or readiness probe waits for the engine's ping.
constexpr auto kProbePingTimeout = std::chrono::seconds(3);

// One engine ping at a time for the probes: a probe that arrives while one runs waits for its
// answer (within the same bound) instead of opening another connection, so a stream of probes
// against an engine that never answers holds one descriptor, and every probe ends in time.
// Shutdown cancels the ping that runs. Thread-safe.
class PingGate {
 public:
  base::Status Ping(Client& client) {
    base::MutexLock lock(mu_);
    if (running_) {
      // The round number, not running_, tells a waiter that its ping ended: another probe may set
      // running_ again before this one wakes. With seen = 4, the runner moves round_ to 5 and the
      // waiter takes last_.
      const uint64_t seen = round_;
      const bool answered = cv_.wait_for(lock.native(), kProbePingTimeout, [&]() VT_REQUIRES(mu_) {
        return round_ != seen || stopping_.load();
      });
      // Stop also wakes the waiters, but with round_ unchanged; they then leave with the timeout
      // error below instead of returning an answer from an earlier round.
      if (answered && round_ != seen) return last_;
      return base::WithReason(base::Unavailable("docker ping: context deadline exceeded"),
                              base::ErrorReason::kTimeout);
    }
    running_ = true;
    // The engine call runs without the mutex; otherwise later probes could not start their bounded
    // wait and Stop would block until the ping ended.
    lock.Unlock();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProbePingTimeout);
    base::Status st =
        client.Ping(Ctx::Timeout(limit).WithCancel([this] { return stopping_.load(); }));
    lock.Lock();
    // The answer and the new round are written under one lock, so a waiter that sees round_ move
    // also sees the matching last_.
    last_ = st;
    running_ = false;
    ++round_;
    cv_.notify_all();
    return st;
  }

  void Stop() {
    // The flag is atomic because the cancel callback reads it without mu_. Taking the mutex before
    // the notify closes the gap between a waiter's check of the flag and its sleep, where the
    // wake-up would be lost. The flag is not cleared again, so a later ping starts already
    // cancelled.
    stopping_ = true;
    base::MutexLock lock(mu_);
    cv_.notify_all();
  }

 private:
  std::atomic<bool> stopping_{false};
  base::Mutex mu_;
  std::condition_variable cv_;
  bool running_ VT_GUARDED_BY(mu_) = false;
  uint64_t round_ VT_GUARDED_BY(mu_) = 0;  // Pings finished.
  base::Status last_ VT_GUARDED_BY(mu_);   // The answer of the last one.
};

class Part final : public DockerPart {
 public:
  explicit Part(std::unique_ptr<Client> client) : client_(std::move(client)), manager_(*client_) {
    manager_.get_user_id = [](const http::Request& r) { return module::SessionUserID(r); };
  }

  std::string_view Name() const override { return "docker manager"; }
  Client& client() override { return *client_; }
  Manager& manager() override { return manager_; }
  base::Status Ping() override { return ping_.Ping(*client_); }

  void RegisterRoutes(module::RouteRegistrar& routes) override { manager_.RegisterRoutes(routes); }
  void AddHealth(std::vector<module::HealthEntry>& out) override {
    auto st = ping_.Ping(*client_);
    if (st) {
      out.push_back({.name = "docker", .status = "ok"});
    } else {
      out.push_back(
          {.name = "docker", .status = "error", .error = st.error().message(), .degraded = true});
    }
  }
  // The probes' ping ends before the HTTP server drains, so no probe holds the shutdown.
  void StopBeforeHTTP() override { ping_.Stop(); }
  void Stop() override { client_->Close(); }

 private:
  // Declared before manager_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the client outlives the manager.
  std::unique_ptr<Client> client_;
  Manager manager_;
  PingGate ping_;
};

// The engine's socket from DOCKER_HOST ("unix://<path>"), else the local default.
base::Result<std::string> SocketFromEnvironment() {
  const char* host = std::getenv("DOCKER_HOST");
  // An empty variable counts as unset.
  if (host == nullptr || *host == '\0') return std::string("/var/run/docker.sock");
  std::string_view h(host);
  if (!base::StartsWith(h, "unix://")) {
    return base::InvalidArgument("docker client: unsupported DOCKER_HOST " + base::Quote(h) +
                                 " (only unix:// sockets)");
  }
  return std::string(h.substr(7));
}

// The absolute directory that holds a file. With the working directory /srv/node, "node.db" gives
// "/srv/node". An empty path stays empty, so an unset setting does not turn into a protected
// directory.
std::string Parent(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : abs).parent_path().string();
}

}  // namespace

// The first setting that is not blank wins: the project root itself, then "projects" under the
// application directory, then the fixed default.
std::string ProjectRootOf(const config::Config& c) {
  const std::string_view root = base::TrimSpace(c.project_root_dir);
  if (!root.empty()) return std::string(root);
  const std::string_view app = base::TrimSpace(c.app_dir);
  if (!app.empty()) return std::string(app) + "/projects";
  return "/opt/morvek/projects";
}

MountPolicy NodeMountPolicy(const config::Config& c) {
  MountPolicy p;
  const std::string backups =
      c.data_dir.empty() ? "/var/lib/morvek/backups" : c.data_dir + "/backups";
  for (const std::string& s : {c.data_dir, Parent(c.db_path), Parent(c.config_file), c.cert_dir,
                               c.management_tls_state_dir, c.log_dir, c.mail_dir, c.compose_dir,
                               c.docker_dir, c.app_dir, c.ftp_home_dir, ProjectRootOf(c), backups,
                               c.data_dir.empty() ? std::string() : c.data_dir + "/databases"}) {
    // Unset and blank settings are dropped here, so no empty string enters the protected list. The
    // view is copied into the list before s goes away.
    const std::string_view t = base::TrimSpace(s);
    if (!t.empty()) p.protected_paths.emplace_back(t);
  }
  if (!c.data_dir.empty()) p.database_root = c.data_dir + "/databases";
  p.project_root = ProjectRootOf(c);
  return p;
}

// Paths in use since the start stay protected after a settings change: {/a, /b} merged with a live
// {/b, /c} gives {/a, /b, /c}. The database root also stays that of the start-up configuration.
MountPolicy MergedMountPolicy(const config::Config& started, const config::Config* live) {
  MountPolicy p = NodeMountPolicy(started);
  if (live == nullptr) return p;
  MountPolicy now = NodeMountPolicy(*live);
  for (std::string& s : now.protected_paths) {
    if (std::find(p.protected_paths.begin(), p.protected_paths.end(), s) ==
        p.protected_paths.end()) {
      p.protected_paths.push_back(std::move(s));
    }
  }
  p.project_root = std::move(now.project_root);  // project deployments read the live root
  return p;
}

std::unique_ptr<DockerPart> NewPart(const config::Config* cfg, std::unique_ptr<Client> client,
                                    LiveConfig live) {
  if (client == nullptr) {
    auto socket = SocketFromEnvironment();
    if (!socket) {
      base::Logf("[vantrell] docker manager unavailable: {}", socket.error().message());
      return nullptr;
    }
    ClientOptions options{.socket_path = *socket};
    if (cfg != nullptr && !cfg->data_dir.empty()) options.pin_root = cfg->data_dir + "/mount-pins";
    if (cfg != nullptr) {
      // The callback owns a copy of the configuration, so it does not depend on how long cfg
      // lives. The shared pointer inside keeps the live snapshot alive during the merge.
      options.mounts = [started = *cfg, live = std::move(live)] {
        const std::shared_ptr<const config::Config> now = live ? live() : nullptr;
        return MergedMountPolicy(started, now.get());
      };
    }
    auto made = NewClient(std::move(options));
    if (!made) {
      base::Logf("[vantrell] docker manager unavailable: {}", made.error().message());
      return nullptr;
    }
    client = std::move(made).value();
  }
  // Applies to a client passed in as well; an empty setting leaves the current registry list
  // untouched.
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
