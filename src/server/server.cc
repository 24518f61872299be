// Server construction: every part of the node in its fixed order, the route table, the request
// path in front of it and the HTTP server's options. Every subsystem is part of the build; a part
// whose factory cannot build it (no configuration for it, an engine that cannot be reached) is
// left absent, its factory logging why, and its routes are not registered.

#include "server/server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "accounts/auth_routes.h"
#include "accounts/users.h"
#include "auth/cleanup.h"
#include "backup/part.h"
#include "base/dropped.h"
#include "base/log.h"
#include "config/bind_host.h"
#include "cron/part.h"
#include "database/part.h"
#include "docker/part.h"
#include "files/part.h"
#include "ftp/part.h"
#include "http/request_body.h"
#include "http/router.h"
#include "http/server.h"
#include "mail/part.h"
#include "mailadmin/part.h"
#include "meshingress/part.h"
#include "metrics/metrics.h"
#include "objectstorage/part.h"
#include "projects/part.h"
#include "server/audit_trail.h"
#include "server/chains.h"
#include "server/dispatch.h"
#include "server/documents.h"
#include "server/events.h"
#include "server/health.h"
#include "server/http_audit.h"
#include "server/route_registry.h"
#include "server/settings.h"
#include "services/part.h"
#include "stack/part.h"
#include "system/part.h"
#include "telemetry/part.h"
#include "update/checker.h"

namespace vt::server {
namespace {

// Loopback, used for the protocol servers when there is no configuration or when its interface
// does not resolve to a non-empty host. In those cases they can be reached from this machine only,
// not on every interface.
constexpr std::string_view kFallbackBindHost = "127.0.0.1";

// A static inside a function is created on first use, and safely so with several threads, so the
// version can be set or read even during another file's static initialisation.
std::mutex& VersionMu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared text, so a caller must hold VersionMu for as long as it uses
// it.
std::string& VersionText() {
  static std::string v(kDefaultBinaryVersion);
  return v;
}

// The file upload route takes bodies up to the file manager's upload limit.
size_t UploadAwareBodyCap(std::string_view method, std::string_view path) {
  // Both method and path must match exactly: a POST to the upload path gets kMaxUploadBodyBytes, a
  // GET to the same path gets kMaxBodyBytes.
  return method == "POST" && path == "/api/v1/files/upload" ? kMaxUploadBodyBytes : kMaxBodyBytes;
}

// The audit log's tail as the activity timelines read it.
module::AuditTail AuditTailOf(std::string path) {
  // The closure owns its copy of the path because the parts keep calling it after New has
  // returned. Each call goes to ReadAuditEvents again, with no result cached here.
  return [path = std::move(path)](int64_t max) { return ReadAuditEvents(path, max); };
}

}  // namespace

// Process-wide, not per server. New reads the version once and hands that copy to its parts, so
// this must be called before New to show up there. An empty string leaves the earlier version in
// place.
void Server::SetBinaryVersion(std::string v) {
  if (v.empty()) return;
  std::lock_guard lock(VersionMu());
  VersionText() = std::move(v);
}

// Returns a copy, made before the lock is released, so a later SetBinaryVersion cannot change it
// under the caller.
std::string Server::BinaryVersion() {
  std::lock_guard lock(VersionMu());
  return VersionText();
}

// Keeps references to the auth service, the store and the clock, which must therefore outlive the
// server. New does the rest of the setup.
Server::Server(std::string listen_address_in, auth::Service& auth_in, store::Store& store_in,
               std::shared_ptr<const config::Config> cfg_in, const base::Clock& clock_in)
    : listen_address_(std::move(listen_address_in)),
      auth_(auth_in),
      store_(store_in),
      clock_(clock_in),
      cfg_(std::move(cfg_in)),
      router_(std::make_unique<http::Router>()) {}

// Shutdown does nothing here if it has already run. Popping from the back fixes the order of
// destruction: later parts borrow from earlier ones, as cron does from the services' supervisor,
// so they have to go first.
Server::~Server() {
  // A server that never served (or whose listener failed) ends its work in the same order; an
  // HTTP server still there is drained at once, which returns only when no handler runs.
  Shutdown(http_server_.get(), std::chrono::steady_clock::now());
  // Handlers reach the parts and everything below; the HTTP server and its threads go first.
  http_server_.reset();
  // Parts may use everything below; they go next, newest first.
  while (!parts_.empty()) parts_.pop_back();
}

void Server::Shutdown(http::Server* http, std::chrono::steady_clock::time_point deadline) {
  // exchange returns the old value, so only the first caller goes on. A second one returns
  // immediately, even if the first is still draining.
  if (shut_down_.exchange(true)) return;
  // The collectors belong to the process and outlive this server, so they are detached before
  // anything they might read is stopped.
  metrics::SetConnectionCount(nullptr);
  metrics::SetAccounts(nullptr);
  StopPartsBeforeHTTP();
  // An error from the drain is handed to DropError and does not end the shutdown, so the loops and
  // parts below are stopped even when the deadline passes.
  if (http != nullptr) base::DropError("connection drain at shutdown", http->Shutdown(deadline));
  // The null tests here and below cover a server destroyed halfway through New by an exception,
  // before these members were set.
  if (session_cleanup_) session_cleanup_->Stop();
  if (update_checker_) update_checker_->Stop();
  // Only after the drain, because running handlers still call into the parts.
  StopParts();
  if (login_rate_) login_rate_->Stop();
  if (mutation_rate_) mutation_rate_->Stop();
  // Closed last, since parts were given this logger and may still write to it while they stop.
  if (audit_logger_) base::DropError("audit log close", audit_logger_->Close());
}

// Builds in dependency order: audit log and limiters, bind host, parts, background loops, routes,
// then the HTTP options and handler. The auth, store and clock options must not be null; the
// configuration may be.
std::unique_ptr<Server> Server::New(Options options) {
  auth::Service& auth = *options.auth;
  store::Store& store = *options.store;
  const base::Clock& clock = *options.clock;
  std::shared_ptr<const config::Config> cfg = options.cfg;
  // May be null. Below it is dereferenced only behind a null test; otherwise it is passed to
  // factories as it is.
  const config::Config* c = cfg.get();
  metrics::Init();  // the process-wide collectors, once, on the real clock

  const std::string audit_path = AuditLogPath(c);

  std::unique_ptr<Server> s(new Server(std::move(options.listen_address), auth, store, cfg, clock));
  s->audit_log_path_ = audit_path;
  s->audit_logger_ = std::make_unique<audit::AuditLogger>(audit_path, clock);
  s->audit_sink_ = std::make_unique<HTTPAuditSink>(s->audit_logger_, clock);
  // 5 per 60 seconds, in one limiter that the auth part and the own-password check share, so
  // neither has an allowance of its own.
  s->login_rate_ = std::make_unique<base::RateLimiter>(5, std::chrono::seconds(60), clock);
  s->mutation_rate_ = std::make_unique<base::RateLimiter>(60, std::chrono::seconds(60), clock);
  s->account_lockout_ =
      std::make_unique<auth::AccountLockout>(&store, 10, std::chrono::minutes(15), clock);

  // The protocol servers' bind host; the HTTP listener uses the listen address instead.
  s->bind_host_ = std::string(kFallbackBindHost);
  if (c != nullptr) {
    auto host = config::ResolveBindHost(c->bind_interface);
    if (host && !host->empty()) s->bind_host_ = *host;
  }

  s->login_rate_->StartCleanup();
  s->mutation_rate_->StartCleanup();

  // The node's parts, in their fixed construction order, one line of wiring each, e.g.
  //   s->AddPart(cron::NewPart(store, c, clock));
  // then the parts the caller adds (tests), whose factories take `env`.
  audit::AuditLogger* const audit_log = s->audit_logger_.get();
  // Built only after the bind host is settled, because it carries that host to the extra parts.
  const PartEnv env{store, auth, clock, *s->audit_sink_, cfg, s->bind_host_, audit_log};
  // The server's own parts first; each takes only what it uses.
  Server* self = s.get();
  // Asks the server for the current snapshot at each call, so parts holding this see what
  // SetConfig installs later. Parts given c or cfg receive the configuration from startup.
  const module::ConfigSnapshot live_cfg = [self] { return self->cfg(); };
  // Loaded at each call, because New itself does not set the listener's TLS state.
  const ListenerTLS listener_tls = [self] { return self->listener_tls_.load(); };
  const accounts::OwnPassword passwords(store, *s->login_rate_, auth.checks());
  s->start_time_ = clock.Now();
  const std::string version = BinaryVersion();
  // The health part comes first, so it cannot be given the other parts directly. It gets a
  // callback that walks the parts when asked, and the mail and Docker checks are attached further
  // down.
  auto* health = s->AddPart(std::make_unique<HealthPart>(store, clock, s->start_time_, version,
                                                         c != nullptr ? c->data_dir : std::string(),
                                                         [self] { return self->PartHealth(); }));
  s->AddPart(std::make_unique<accounts::AuthPart>(auth, audit_log, *s->login_rate_,
                                                  *s->account_lockout_, passwords, live_cfg));
  s->AddPart(std::make_unique<EventsPart>(
      live_cfg, listener_tls,
      [self](const auto& scope, auto& out) { self->AddPartEvents(scope, out); },
      s->audit_log_path_));
  s->AddPart(std::make_unique<AuditTrailPart>(s->audit_log_path_));
  s->AddPart(std::make_unique<DocumentsPart>(store, clock, live_cfg, listener_tls,
                                             [self] { return self->gateway_status(); }));
  auto* settings = s->AddPart(std::make_unique<SettingsPart>(
      live_cfg, [self](auto next) { self->SetConfig(std::move(next)); },
      [self] { return self->listener_mtls_mode_; },
      accounts::PanelPassword(auth, passwords, env.audit), env.audit));
  auto* users = s->AddPart(std::make_unique<accounts::UsersPart>(store, auth, env.audit));
  auto* mail = c != nullptr
                   ? s->AddPart(mail::NewMailPart(store, *c, s->bind_host_, clock, env.audit_log,
                                                  {.checks = auth.checks()}))
                   : nullptr;
  if (mail != nullptr) health->SetMailReady([mail] { return mail->mail_ready(); });
  auto* mail_admin = s->AddPart(mailadmin::NewPart(store, clock, env.audit, mail));
  users->SetMailboxesGone([mail_admin](const auto& gone) { mail_admin->ForgetAccounts(gone); });
  if (c != nullptr && !c->app_dir.empty()) s->AddPart(files::NewPart(c->app_dir, env.audit));
  if (c != nullptr && !c->ftp_home_dir.empty()) {
    s->AddPart(ftp::NewPart(*c, s->bind_host_, {store, {auth, env.audit_log}}));
  }
  auto* services = s->AddPart(
      services::NewPart(store, live_cfg, clock, env.audit, AuditTailOf(s->audit_log_path_)));
  // Cron shares the ledger and accounts of the services' supervisor, so it must be built after
  // that part. Without services it gets null for both.
  s->AddPart(cron::NewPart(store, c, clock,
                           services != nullptr ? &services->supervisor().ledger() : nullptr,
                           services != nullptr ? services->supervisor().accounts() : nullptr));
  if (c != nullptr) {
    s->AddPart(backup::NewPart(*c, store, clock, [self] { self->ReloadPartsFromStore(); }));
  }
  auto* docker = s->AddPart(docker::NewPart(c, nullptr, live_cfg));
  if (docker != nullptr) health->SetDockerPing([docker] { return docker->Ping(); });
  // Gives containers the same accounts object as the services, which needs both parts to exist.
  if (docker != nullptr && services != nullptr) {
    docker->manager().accounts = services->supervisor().accounts();
  }
  if (docker != nullptr && c != nullptr) {
    s->AddPart(database::NewPart(docker->manager(), store, c->data_dir));
  }
  auto* mesh = s->AddPart(meshingress::NewPart(c));
  settings->SetMeshReconfigure([mesh](const config::Config& n) { return mesh->Reconfigure(n); });
  stack::Part* stacks = nullptr;
  if (c != nullptr) {
    stacks = s->AddPart(stack::NewPart(c->compose_dir, docker ? &docker->client() : nullptr,
                                       services ? &services->supervisor() : nullptr,
                                       c->process_runtime_enabled, clock, env.audit,
                                       AuditTailOf(s->audit_log_path_)));
    mesh->Subscribe([cb = &stacks->callbacks()](auto client) { cb->SetIngressPublisher(client); });
  }
  s->AddPart(projects::NewPart(store, live_cfg, stacks != nullptr ? &stacks->manager() : nullptr,
                               env.audit, clock));
  auto* objstore = s->AddPart(objectstorage::NewPart(c, env.audit));
  s->AddPart(telemetry::NewPart(store, cfg, clock, docker ? &docker->manager() : nullptr,
                                objstore->health_source()));
  // Added after the parts above, so an extra part cannot be wired into them, only work from env.
  for (const auto& make : options.extra_parts) s->AddPart(make(env));

  s->session_cleanup_ = std::make_unique<auth::CleanupLoop>(auth, s->account_lockout_.get(),
                                                            std::chrono::hours(1), clock);
  s->session_cleanup_->Start();
  base::Logf("[vantrell] session cleanup loop started");

  s->update_checker_ = c != nullptr ? update::CheckerFromConfig(*c, version)
                                    : std::make_unique<update::Checker>(
                                          "", update::kDefaultInterval, version, clock);
  s->update_checker_->Start();
  s->AddPart(system::NewPart(s->SystemView(mesh, version)));

  // Each handler is wrapped by this server's BuildChain, so the parts name a chain and permission
  // and do not build the checks themselves.
  RouteRegistry registry(
      [self](module::ChainKind chain, const std::string& permission, http::Handler handler) {
        return self->BuildChain(chain, permission, std::move(handler));
      },
      *s->audit_sink_);
  // Must follow the last AddPart, since a part added later would have no routes. Parts register in
  // construction order; Finish puts the routes on the router and returns the list of them.
  for (const auto& part : s->parts_) part->RegisterRoutes(registry);
  s->routes_ = registry.Finish(*s->router_);

  s->http_options_ = std::make_unique<http::ServerOptions>();
  s->http_options_->max_body_bytes = kMaxBodyBytes;
  // A route that declares the largest body it takes (a login) refuses a longer one from its head.
  s->http_options_->body_cap = [router = s->router_.get()](std::string_view method,
                                                           std::string_view path) {
    // A cap declared by the route wins. Login therefore gets its 1024 bytes, while a route that
    // declares none, such as creating a cron job, gets kMaxBodyBytes.
    return router->BodyCap(method, path).value_or(UploadAwareBodyCap(method, path));
  };
  s->http_options_->login_body_cap = http::kLoginBodyBytes;
  // Bodies are read only once a route's chain has let the request through.
  s->http_options_->defer_body = true;
  s->http_options_->read_timeout = std::chrono::seconds(30);
  s->http_options_->write_timeout = std::chrono::seconds(300);
  s->http_options_->idle_timeout = std::chrono::seconds(120);
  // Requests pass through the logging middleware first, then the dispatcher, then the router and
  // the route's chain.
  s->handler_ = LoggingMiddleware(
      clock, NewDispatcher({live_cfg, clock, audit_log}, s->router_->AsHandler()));
  // Built but not yet serving: New neither creates http_server_ nor calls StartParts.
  return s;
}

http::Handler Server::BuildChain(module::ChainKind chain, const std::string& permission,
                                 http::Handler handler) const {
  // The namespace is needed, since a bare BuildChain would find this member and hide the free
  // function. Every chain gets the same mutation limiter, so the limit is not one per route.
  return server::BuildChain({auth_, clock_, *mutation_rate_}, chain, permission,
                            std::move(handler));
}

void Server::SetManagementGatewayStatus(std::shared_ptr<gateway::StatusProvider> provider) {
  base::MutexLock lock(gateway_mu_);
  gateway_status_ = std::move(provider);
}

// The returned shared_ptr keeps the provider alive for the caller, even if it is replaced
// meanwhile.
std::shared_ptr<gateway::StatusProvider> Server::gateway_status() const {
  base::MutexLock lock(gateway_mu_);
  return gateway_status_;
}

std::shared_ptr<const config::Config> Server::cfg() const {
  base::MutexLock lock(cfg_mu_);
  return cfg_;
}

// Replaces the whole snapshot and never edits it, so a reader holding the earlier one goes on with
// consistent values.
void Server::SetConfig(std::shared_ptr<const config::Config> cfg) {
  base::MutexLock lock(cfg_mu_);
  cfg_ = std::move(cfg);
}

module::AuditSink& Server::audit() { return *audit_sink_; }

std::vector<module::HealthEntry> Server::PartHealth() const {
  std::vector<module::HealthEntry> out;
  for (const auto& part : parts_) part->AddHealth(out);
  return out;
}

std::vector<std::pair<std::string, net::AccountCounters>> Server::PartAccounts() const {
  std::vector<std::pair<std::string, net::AccountCounters>> out;
  for (const auto& part : parts_) part->AddAccounts(out);
  return out;
}

// Parts that were not built are not in the list, so they give false like an unknown name.
bool Server::HasPart(std::string_view name) const {
  for (const auto& part : parts_) {
    if (part->Name() == name) return true;
  }
  return false;
}

void Server::AddPartEvents(const module::EventScope& scope, std::vector<module::Event>& out) const {
  for (const auto& part : parts_) part->AddEvents(scope, out);
}

// Oldest first, so a part starts after the ones it borrows from.
void Server::StartParts() {
  for (const auto& part : parts_) part->StartServing();
}

void Server::StopPartsBeforeHTTP() {
  for (const auto& part : parts_) part->StopBeforeHTTP();
}

// Also oldest first. A part may stop after one it borrows from, but that one still exists, because
// destruction waits for the destructor.
void Server::StopParts() {
  for (const auto& part : parts_) part->Stop();
}

// The backup part's callback; every part is told, whether or not it keeps anything from the store.
void Server::ReloadPartsFromStore() {
  for (const auto& part : parts_) part->ReloadFromStore();
}

}  // namespace vt::server
