// Server construction: every part of the node in its fixed order, the route table, the request
// path in front of it and the HTTP server's options. Parts whose subsystem is not part of this
// build are reported in one line each and left absent; their routes are not registered.

#include "server/server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "auth/cleanup.h"
#include "backup/part.h"
#include "base/log.h"
#include "config/bind_host.h"
#include "cron/part.h"
#include "database/part.h"
#include "docker/part.h"
#include "files/part.h"
#include "ftp/part.h"
#include "http/router.h"
#include "http/server.h"
#include "mailadmin/part.h"
#include "meshingress/part.h"
#include "metrics/metrics.h"
#include "objectstorage/part.h"
#include "outbound/mail_part.h"
#include "projects/part.h"
#include "server/audit_trail.h"
#include "server/chains.h"
#include "server/dispatch.h"
#include "server/health.h"
#include "server/http_audit.h"
#include "server/route_registry.h"
#include "server/routes.h"
#include "server/system_view.h"
#include "server/users.h"
#include "services/part.h"
#include "stack/part.h"
#include "telemetry/part.h"
#include "update/checker.h"

namespace vt::server {
namespace {

constexpr std::string_view kDefaultAuditLog = "/var/log/morvek/audit.log";
constexpr std::string_view kFallbackBindHost = "127.0.0.1";

std::mutex& VersionMu() {
  static std::mutex mu;
  return mu;
}
std::string& VersionText() {
  static std::string v(kDefaultBinaryVersion);
  return v;
}

// The file upload route takes bodies up to the file manager's upload limit.
size_t UploadAwareBodyCap(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/api/v1/files/upload" ? kMaxUploadBodyBytes : kMaxBodyBytes;
}

// The audit log's tail as the activity timelines read it.
module::AuditTail AuditTailOf(std::string path) {
  return [path = std::move(path)](int64_t max) { return ReadAuditEvents(path, max); };
}

}  // namespace

void Server::SetBinaryVersion(std::string v) {
  if (v.empty()) return;
  std::lock_guard lock(VersionMu());
  VersionText() = std::move(v);
}

std::string Server::BinaryVersion() {
  std::lock_guard lock(VersionMu());
  return VersionText();
}

Server::Server(std::string listen_address_in, auth::Service& auth_in, store::Store& store_in,
               std::shared_ptr<const config::Config> cfg_in, const base::Clock& clock_in)
    : listen_address(std::move(listen_address_in)),
      auth(auth_in),
      store(store_in),
      clock(clock_in),
      cfg_(std::move(cfg_in)),
      router_(std::make_unique<http::Router>()) {}

Server::~Server() {
  // Parts may use everything below; they go first, newest first.
  while (!parts_.empty()) parts_.pop_back();
  // Background tasks hold references into the server; end them before its members go.
  if (session_cleanup) session_cleanup->Stop();
  if (update_checker) update_checker->Stop();
  if (login_rate) login_rate->Stop();
  if (mutation_rate) mutation_rate->Stop();
}

std::unique_ptr<Server> Server::New(Options options) {
  auth::Service& auth = *options.auth;
  store::Store& store = *options.store;
  const base::Clock& clock = *options.clock;
  std::shared_ptr<const config::Config> cfg = options.cfg;
  const config::Config* c = cfg.get();
  metrics::Init();  // the process-wide collectors, once, on the real clock

  std::string audit_path(kDefaultAuditLog);
  if (c != nullptr && !c->log_dir.empty()) audit_path = c->log_dir + "/audit.log";

  std::unique_ptr<Server> s(new Server(std::move(options.listen_address), auth, store, cfg, clock));
  s->audit_log_path = audit_path;
  s->audit_logger = std::make_unique<shared::AuditLogger>(audit_path, clock);
  s->audit_sink_ = std::make_unique<HTTPAuditSink>(s->audit_logger, clock);
  s->login_rate = std::make_unique<shared::RateLimiter>(5, std::chrono::seconds(60), clock);
  s->mutation_rate = std::make_unique<shared::RateLimiter>(60, std::chrono::seconds(60), clock);
  s->account_lockout =
      std::make_unique<auth::AccountLockout>(&store, 10, std::chrono::minutes(15), clock);

  // The protocol servers' bind host; the HTTP listener uses the listen address instead.
  s->bind_host = std::string(kFallbackBindHost);
  if (c != nullptr) {
    auto host = config::ResolveBindHost(c->bind_interface);
    if (host && !host->empty()) s->bind_host = *host;
  }

  s->login_rate->StartCleanup();
  s->mutation_rate->StartCleanup();

  // The node's parts, in their fixed construction order, one line of wiring each, e.g.
  //   s->AddPart(cron::NewPart(env, ...));
  // then the parts the caller adds (tests).
  const PartEnv env{store, auth, clock, *s->audit_sink_, cfg, s->bind_host, s->audit_logger.get()};
  // The server's own areas first; each takes only what it uses.
  Server* self = s.get();
  s->start_time = clock.Now();
  s->binary_version = BinaryVersion();
  auto* health = s->AddPart(std::make_unique<HealthArea>(
      store, clock, s->start_time, s->binary_version, [self] { return self->PartHealth(); }));
  auto* users = s->AddPart(std::make_unique<UsersArea>(store, auth, env.audit));
  auto* mail =
      c != nullptr
          ? s->AddPart(outbound::NewMailPart(store, *c, s->bind_host, clock, env.audit_log))
          : nullptr;
  auto* mail_admin = s->AddPart(mailadmin::NewPart(store, clock, env.audit, mail));
  users->SetMailboxesGone([mail_admin](const auto& gone) { mail_admin->ForgetAccounts(gone); });
  if (c != nullptr && !c->app_dir.empty()) s->AddPart(files::NewPart(c->app_dir, env.audit));
  if (c != nullptr && !c->ftp_home_dir.empty()) {
    s->AddPart(ftp::NewPart(*c, s->bind_host,
                            {store, {auth, *s->login_rate, *s->account_lockout, env.audit_log}}));
  }
  auto* services = s->AddPart(services::NewPart(
      store, [self] { return self->cfg(); }, clock, env.audit, AuditTailOf(s->audit_log_path)));
  s->AddPart(cron::NewPart(store, c, clock));
  if (c != nullptr) s->AddPart(backup::NewPart(*c, store, clock));
  auto* docker = s->AddPart(docker::NewPart(c));
  if (docker != nullptr) health->SetDockerPing([docker] { return docker->Ping(); });
  if (docker != nullptr && c != nullptr) {
    s->AddPart(database::NewPart(docker->manager(), store, c->data_dir));
  }
  auto* mesh = s->AddPart(meshingress::NewPart(c));
  s->reconfigure_mesh_ingress = [mesh](const config::Config& n) { return mesh->Reconfigure(n); };
  stack::Part* stacks = nullptr;
  if (c != nullptr) {
    stacks = s->AddPart(stack::NewPart(c->compose_dir, docker ? &docker->client() : nullptr,
                                       services ? &services->supervisor() : nullptr,
                                       c->process_runtime_enabled, clock, env.audit,
                                       AuditTailOf(s->audit_log_path)));
    mesh->Subscribe([cb = &stacks->callbacks()](auto client) { cb->SetIngressPublisher(client); });
  }
  s->AddPart(projects::NewPart(
      store, [srv = s.get()] { return srv->cfg(); },
      stacks != nullptr ? &stacks->manager() : nullptr, env.audit, clock));
  auto* objstore = s->AddPart(objectstorage::NewPart(c, env.audit));
  s->AddPart(telemetry::NewPart(store, cfg, clock, docker ? &docker->manager() : nullptr,
                                objstore->health_source()));
  for (const auto& make : options.extra_parts) s->AddPart(make(env));

  s->session_cleanup = std::make_unique<auth::CleanupLoop>(auth, s->account_lockout.get(),
                                                           std::chrono::hours(1), clock);
  s->session_cleanup->Start();
  base::Logf("[vantrell] session cleanup loop started");

  const std::string version = BinaryVersion();
  s->update_checker = c != nullptr ? update::CheckerFromConfig(*c, version)
                                   : std::make_unique<update::Checker>("", update::kDefaultInterval,
                                                                       version, clock);
  s->update_checker->Start();
  s->AddPart(system::NewPart(SystemView(*s, mesh, version)));

  RouteRegistry registry(
      [srv = s.get()](ChainKind chain, const std::string& permission, http::Handler handler) {
        return BuildChain(*srv, chain, permission, std::move(handler));
      },
      *s->audit_sink_);
  RegisterRoutes(*s, registry);
  for (const auto& part : s->parts_) part->RegisterRoutes(registry);
  s->routes_ = registry.Finish(*s->router_);

  s->http_options_ = std::make_unique<http::ServerOptions>();
  s->http_options_->max_body_bytes = kMaxBodyBytes;
  s->http_options_->body_cap = UploadAwareBodyCap;
  s->http_options_->read_timeout = std::chrono::seconds(30);
  s->http_options_->write_timeout = std::chrono::seconds(300);
  s->http_options_->idle_timeout = std::chrono::seconds(120);
  s->handler_ = LoggingMiddleware(*s, NewDispatcher(*s));
  return s;
}

void Server::SetManagementGatewayStatus(std::shared_ptr<gateway::StatusProvider> provider) {
  std::lock_guard lock(gateway_mu_);
  gateway_status_ = std::move(provider);
}

std::shared_ptr<gateway::StatusProvider> Server::gateway_status() const {
  std::lock_guard lock(gateway_mu_);
  return gateway_status_;
}

std::shared_ptr<const config::Config> Server::cfg() const {
  std::lock_guard lock(cfg_mu_);
  return cfg_;
}

void Server::SetConfig(std::shared_ptr<const config::Config> cfg) {
  std::lock_guard lock(cfg_mu_);
  cfg_ = std::move(cfg);
}

module::AuditSink& Server::audit() { return *audit_sink_; }

std::vector<module::HealthEntry> Server::PartHealth() const {
  std::vector<module::HealthEntry> out;
  for (const auto& part : parts_) part->AddHealth(out);
  return out;
}

bool Server::HasPart(std::string_view name) const {
  for (const auto& part : parts_) {
    if (part->Name() == name) return true;
  }
  return false;
}

void Server::AddPartEvents(const module::EventScope& scope, std::vector<module::Event>& out) const {
  for (const auto& part : parts_) part->AddEvents(scope, out);
}

void Server::StartParts() {
  for (const auto& part : parts_) part->StartServing();
}

void Server::StopPartsBeforeHTTP() {
  for (const auto& part : parts_) part->StopBeforeHTTP();
}

void Server::StopParts() {
  for (const auto& part : parts_) part->Stop();
}

}  // namespace vt::server
