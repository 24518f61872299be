// Server::StartTLS, declared in server/server.h.
// The listener: serves the one HTTP(S) listener until SIGINT or SIGTERM, runs the hourly
// panel-log upkeep beside it, reports the HTTPS listener's state to the gateway tracker, and on
// the first signal runs the orderly shutdown of everything the constructor started.

#include "net/listener.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/cleanup.h"
#include "base/dropped.h"
#include "base/log.h"
#include "gateway/status.h"
#include "http/server.h"
#include "lifecycle/shutdown_on_signal.h"
#include "metrics/metrics.h"
#include "net/tls.h"
#include "ops/log_rotate.h"
#include "server/mtls.h"
#include "server/server.h"
#include "update/checker.h"

namespace vt::server {
namespace {

constexpr auto kShutdownBudget = std::chrono::seconds(30);

void ReportListener(const std::shared_ptr<gateway::StatusProvider>& provider,
                    std::string_view status, std::string_view message) {
  if (auto* sink = dynamic_cast<gateway::ListenerStatusSink*>(provider.get())) {
    sink->SetListenerStatus("https", status, message);
  }
}

}  // namespace

base::Status Server::StartTLS(const std::string& cert_path, const std::string& key_path) {
  // Started ahead of the shutdown, which may stop it at any moment after that.
  auto rotation = ops::NewPanelLogUpkeep(
      [this] {
        const auto c = cfg();
        return c ? c->log_dir : std::string();
      },
      clock_);
  rotation->Start();

  // The orderly shutdown, on the first signal: Shutdown ends everything that uses the store,
  // then the store closes, so none of them meets a closed handle. It waits for the parts' start
  // hooks to end, so no part is stopped while it is still starting. The whole sequence stays
  // inside the budget because every stop ends its task promptly.
  auto shutdown = lifecycle::ShutdownOnSignal::Watch([this, &rotation](bool started) {
    VT_PANEL_LOG("shutting down...");
    const auto deadline = net::Conn::Clock::now() + kShutdownBudget;
    // Once the start-up ran, the HTTP server it served with is there until the listener returns.
    Shutdown(started ? http_server_.get() : nullptr, deadline);
    base::DropError("store close at shutdown", store_.Close());
    rotation->Stop();
    VT_PANEL_LOG("shutdown complete");
  });
  if (!shutdown) {
    rotation->Stop();
    return base::Wrap(shutdown.error(), "listen");
  }

  VT_PANEL_LOG("starting server on {}", listen_address_);
  const auto cfg_snapshot = cfg();
  if (cfg_snapshot == nullptr || cfg_snapshot->cors_allowed_origins.empty()) {
    VT_PANEL_LOG(
        "WARNING: CORS allowed origins not configured - all cross-origin requests will be denied");
    VT_PANEL_LOG(
        "To enable CORS, set MORVEK_VANTRELL_CORS_ALLOWED_ORIGINS=https://your-domain:8080");
  }
  VT_PANEL_LOG("log rotation started");

  // The shutdown watch ends (without running the shutdown unless a signal came) when the
  // listener returns.
  auto fail = [&](base::Error err) -> base::Status {
    ReportListener(gateway_status(), "degraded", err.message());
    return err;
  };

  http::ServerOptions options = *http_options_;
  if (!cert_path.empty() && !key_path.empty()) {
    ReportListener(gateway_status(), "ok", "listener started");
    auto tls = ConfigureMTLS(cfg_snapshot.get());
    if (!tls) return fail(base::Wrap(tls.error(), "configure TLS"));
    tls->cert_file = cert_path;
    tls->key_file = key_path;
    // The key pair is read from disk here; a missing or broken pair is a listen failure.
    auto ctx = net::TLSContext::NewServer(*tls);
    if (!ctx) return fail(base::Wrap(ctx.error(), "listen"));
    options.tls = *ctx;
    listener_mtls_mode_ = std::string(HandshakeMTLSMode(
        cfg_snapshot ? std::string_view(cfg_snapshot->mtls_mode) : kMTLSDisabled));
  }
  auto listener = net::Listener::Listen(listen_address_);
  if (!listener) return fail(base::Wrap(listener.error(), "listen"));

  listener_tls_ = options.tls != nullptr;
  http_server_ = std::make_unique<http::Server>(std::move(options));
  // Cleared by Shutdown, which runs after the start-up when one began, before the HTTP server
  // can go.
  const bool serve = (*shutdown)->Start([this] {
    http::Server* srv = http_server_.get();
    metrics::SetConnectionCount([srv] { return srv->connections(); });
    metrics::SetAccounts([this, srv] {
      net::AccountCounters c = srv->account().counters();
      if (srv->streams() != nullptr) c.refused_streams = srv->streams()->refused();
      std::vector<std::pair<std::string, net::AccountCounters>> all{{"http", c}};
      for (auto& part : PartAccounts()) all.push_back(std::move(part));
      return all;
    });
    StartParts();
  });
  base::Status served = serve ? http_server_->Serve(**listener, handler_) : base::Ok();
  if (!served) return fail(base::Wrap(served.error(), "listen"));
  shutdown->reset();  // a shutdown that a signal began runs to its end before the listener returns
  return base::Ok();
}

}  // namespace vt::server
