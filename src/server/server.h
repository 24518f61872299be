// Server: the control API server record. It owns every long-lived object of the node that is
// built (audit logger, rate limiters, account lockout, session clean-up, update checker, gateway
// status, the list of built parts, route table, HTTP server) and holds references to the store and
// the session service, which start-up owns and which must outlive it. Built once by New, which
// starts the background tasks; StartTLS serves until the orderly shutdown stops them. The parts
// that gather from every part (health, settings, event feed, audit trail, control-plane
// documents) and the accounts parts (users, auth) are parts like every other: classes that New
// builds with the few objects each uses, so no handler reaches into the server. The live
// configuration is swapped whole: readers take a snapshot with cfg().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audit/logger.h"
#include "auth/lockout.h"
#include "auth/service.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/rate_limiter.h"
#include "base/time.h"
#include "config/config.h"
#include "gateway/status.h"
#include "http/request.h"
#include "module/part.h"
#include "module/routes.h"
#include "store/store.h"

namespace vt::http {
class Router;
class Server;
struct ServerOptions;
}  // namespace vt::http
namespace vt::update {
class Checker;
}
namespace vt::auth {
class CleanupLoop;
}
namespace vt::meshingress {
class IngressPart;
}
namespace vt::system {
struct NodeView;
}

namespace vt::server {

class HTTPAuditSink;

inline constexpr std::string_view kDefaultBinaryVersion = "dev";

// What the factory of a part added through Options::extra_parts may use while the server builds
// it (the node's own parts are given their dependencies one by one). Everything named here
// outlives the part.
struct PartEnv {
  store::Store& store;
  auth::Service& auth;
  const base::Clock& clock;
  module::AuditSink& audit;
  std::shared_ptr<const config::Config> cfg;  // the configuration at construction; may be null
  const std::string& bind_host;               // of the protocol servers
  audit::AuditLogger* audit_log;              // for protocol servers' records; may be null
};
using PartFactory = std::function<std::unique_ptr<module::Part>(const PartEnv&)>;

class Server {
 public:
  struct Options {
    std::string listen_address;                 // "host:port"; not parsed here
    auth::Service* auth = nullptr;              // required; must outlive the server
    store::Store* store = nullptr;              // required; must outlive the server
    std::shared_ptr<const config::Config> cfg;  // may be null: the defaults apply
    const base::Clock* clock = &base::RealClock::Get();
    // Parts built after the node's own, in this order (tests add parts of their own here).
    // A factory that returns null adds nothing.
    std::vector<PartFactory> extra_parts;
  };

  // Builds every part in its fixed order and registers the route table. Never fails: a part
  // that cannot be built is logged and left absent.
  static std::unique_ptr<Server> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the build version reported by health and status when `v` is not empty.
  static void SetBinaryVersion(std::string v);
  static std::string BinaryVersion();

  void SetManagementGatewayStatus(std::shared_ptr<gateway::StatusProvider> provider);

  // Runs the listener (plain HTTP when either path is empty) until the orderly shutdown that
  // SIGINT or SIGTERM starts has finished. Errors: "configure TLS: ...", "listen: ...".
  base::Status StartTLS(const std::string& cert_path, const std::string& key_path);

  // The live configuration: a snapshot that stays valid while held.
  std::shared_ptr<const config::Config> cfg() const;
  // Publishes a new configuration whole (the settings endpoint).
  void SetConfig(std::shared_ptr<const config::Config> cfg);

  // The one top-level handler: request log around the dispatcher.
  const http::Handler& handler() const { return handler_; }
  const std::vector<module::RouteInfo>& routes() const { return routes_; }

  // The sink through which handlers write their audit records.
  module::AuditSink& audit();

  // The chain of one route around its handler, as the route table builds it.
  http::Handler BuildChain(module::ChainKind chain, const std::string& permission,
                           http::Handler handler) const;

  // The route table itself (the dispatcher's API branch ends in it).
  const http::Router& router() const { return *router_; }
  // The login lockout (tests read its entries).
  auth::AccountLockout& account_lockout() { return *account_lockout_; }

 private:
  Server(std::string listen_address, auth::Service& auth, store::Store& store,
         std::shared_ptr<const config::Config> cfg, const base::Clock& clock);

  std::shared_ptr<gateway::StatusProvider> gateway_status() const;

  // --- What the built parts contribute (their order is the construction order). ---
  // The parts' entries of the health report.
  std::vector<module::HealthEntry> PartHealth() const;
  // What the parts' protocol servers refused or cut, by server name (module::Part::AddAccounts).
  std::vector<std::pair<std::string, net::AccountCounters>> PartAccounts() const;
  // Whether a part of that name (module::Part::Name) was built.
  bool HasPart(std::string_view name) const;
  // The parts' items of the event feed.
  void AddPartEvents(const module::EventScope& scope, std::vector<module::Event>& out) const;
  // The listener's life-cycle points (listener.cc).
  void StartParts();
  void StopPartsBeforeHTTP();
  void StopParts();
  // After a restore: every part reloads what it keeps of the store, in construction order.
  void ReloadPartsFromStore();
  // The one shutdown order, run by the listener's orderly shutdown and by the destructor, at
  // most once: the parts' StopBeforeHTTP, the drain of `http` within `deadline` (when one
  // serves), the session clean-up and the update checker, the parts' Stop, the rate limiters'
  // clean-up, then the audit log closes. The store stays open; its owner closes it.
  void Shutdown(http::Server* http, std::chrono::steady_clock::time_point deadline);

  // What the system part reads of the server (system_view.cc).
  system::NodeView SystemView(meshingress::IngressPart* mesh, std::string version);

  const std::string listen_address_;
  std::string bind_host_;  // of the protocol servers; "127.0.0.1" when it cannot be resolved
  auth::Service& auth_;
  store::Store& store_;
  const base::Clock& clock_;
  std::unique_ptr<audit::AuditLogger> audit_logger_;
  std::unique_ptr<base::RateLimiter> login_rate_;     // 5 a minute per key
  std::unique_ptr<base::RateLimiter> mutation_rate_;  // 60 a minute per key
  std::unique_ptr<auth::AccountLockout> account_lockout_;
  std::unique_ptr<update::Checker> update_checker_;
  // Purges expired sessions and stale lockout entries hourly; stopped by the shutdown.
  std::unique_ptr<auth::CleanupLoop> session_cleanup_;
  base::Time start_time_;
  std::string audit_log_path_;
  // The client-certificate mode of the running listener's handshake (HandshakeMTLSMode of
  // mtls.h): set by StartTLS before it serves, "disabled" over plain HTTP. The settings
  // endpoint refuses a run-time MTLSMode stricter than this.
  std::string listener_mtls_mode_ = "disabled";
  // True while the running listener serves HTTPS (set by StartTLS before it serves); the panel
  // posture, the event feed and the certificate document report it.
  std::atomic<bool> listener_tls_{false};
  std::atomic<bool> shut_down_{false};  // Set by the first Shutdown.

  mutable base::Mutex cfg_mu_;
  std::shared_ptr<const config::Config> cfg_ VT_GUARDED_BY(cfg_mu_);
  mutable base::Mutex gateway_mu_;
  std::shared_ptr<gateway::StatusProvider> gateway_status_ VT_GUARDED_BY(gateway_mu_);

  std::unique_ptr<http::Router> router_;
  std::vector<module::RouteInfo> routes_;
  http::Handler handler_;
  std::unique_ptr<http::ServerOptions> http_options_;
  // Created by StartTLS. Its handler threads use the parts and everything above, so the
  // destructor stops it (waiting for every handler to return) and destroys it before the parts,
  // whatever the order of the members.
  std::unique_ptr<http::Server> http_server_;
  std::unique_ptr<HTTPAuditSink> audit_sink_;
  // The built parts, in construction order. A part may hold references to anything above; the
  // destructor destroys them, newest first, after the HTTP server and before the members above.
  // Each part's destructor ends whatever it still runs.
  std::vector<std::unique_ptr<module::Part>> parts_;

  // Keeps `part` (when not null) in the construction order and returns it, so a later part can
  // be given the managers of an earlier one (the stack manager takes the Docker client):
  //   auto* docker = s->AddPart(docker::NewPart(c));
  //   s->AddPart(stack::NewPart(..., docker ? &docker->client() : nullptr, ...));
  template <class T>
  T* AddPart(std::unique_ptr<T> part) {
    T* raw = part.get();
    if (part) parts_.push_back(std::move(part));
    return raw;
  }
};

}  // namespace vt::server
