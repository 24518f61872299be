// Server::StartTLS, declared in server/server.h.
// The listener: serves the one HTTP(S) listener until SIGINT or SIGTERM, runs the hourly
// panel-log upkeep beside it, reports the HTTPS listener's state to the gateway tracker, and on
// the first signal runs the orderly shutdown of everything the constructor started.

#include "net/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "auth/cleanup.h"
#include "base/dropped.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gateway/status.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "net/tls.h"
#include "ops/log_rotate.h"
#include "server/mtls.h"
#include "server/server.h"
#include "update/checker.h"

namespace vt::server {
namespace {

constexpr auto kShutdownBudget = std::chrono::seconds(30);

// The write end of the signal pipe; the handler only writes one byte to it. A pipe holds every
// signal that arrives, but the shutdown task reads only the first: later signals change nothing.
std::atomic<int> g_signal_fd{-1};

void OnShutdownSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

// The read end of the pipe that receives SIGINT and SIGTERM. Made once per process and never
// closed, and the handler stays installed, so a signal during or after the shutdown can neither
// end the process by default action nor meet a pipe without a reader. Each listener start
// drops what earlier signals left in it.
int ShutdownSignalFd() {
  static const int read_fd = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      base::Fatal(fmt::format("signal pipe: {}", std::strerror(errno)));
    }
    g_signal_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return fds[0];
  }();
  char buf[64];
  while (read(read_fd, buf, sizeof buf) > 0) {
  }
  return read_fd;
}

// Waits until the pipe holds a signal (true) or `stop` is requested (false), asleep in poll(2).
bool WaitForSignal(int fd, const std::stop_token& stop) {
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) base::Fatal(fmt::format("shutdown eventfd: {}", std::strerror(errno)));
  std::stop_callback on_stop(stop, [wake] {
    const uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  bool signalled = false;
  while (!stop.stop_requested()) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = poll(p, 2, -1);
    if (n > 0 && (p[0].revents & POLLIN) != 0) {
      signalled = true;
      break;
    }
    if (n < 0 && errno != EINTR)
      base::Fatal(fmt::format("shutdown poll: {}", std::strerror(errno)));
  }
  close(wake);
  return signalled;
}

void ReportListener(const std::shared_ptr<gateway::StatusProvider>& provider,
                    std::string_view status, std::string_view message) {
  if (auto* sink = dynamic_cast<gateway::ListenerStatusSink*>(provider.get())) {
    sink->SetListenerStatus("https", status, message);
  }
}

// What the shutdown task and the serving thread share.
struct ServeState {
  base::Mutex mu;
  http::Server* server VT_GUARDED_BY(mu) = nullptr;  // Set once serving is about to start.
  bool shutdown_started VT_GUARDED_BY(mu) = false;
  // True while the parts' start hooks run: the shutdown waits for them to end before it runs
  // any stop hook, so no part is stopped while it is still starting.
  bool parts_starting VT_GUARDED_BY(mu) = false;
  std::condition_variable parts_started;
};

}  // namespace

base::Status Server::StartTLS(const std::string& cert_path, const std::string& key_path) {
  const int signal_fd = ShutdownSignalFd();
  ServeState state;
  // Started ahead of the shutdown task, which may stop it at any moment after that.
  auto rotation = ops::NewPanelLogUpkeep(
      [this] {
        const auto c = cfg();
        return c ? c->log_dir : std::string();
      },
      clock_);
  rotation->Start();

  // The orderly shutdown, on the first signal: Shutdown ends everything that uses the store,
  // then the store closes, so none of them meets a closed handle. The whole sequence stays
  // inside the budget because every stop ends its task promptly.
  std::jthread shutdown([this, signal_fd, &state, &rotation](std::stop_token stop) {
    if (!WaitForSignal(signal_fd, stop)) return;
    VT_PANEL_LOG("shutting down...");
    const auto deadline = net::Conn::Clock::now() + kShutdownBudget;
    http::Server* srv = nullptr;
    {
      base::MutexLock lock(state.mu);
      state.shutdown_started = true;
      state.parts_started.wait(
          lock.native(), [&state]() VT_NO_THREAD_SAFETY_ANALYSIS { return !state.parts_starting; });
      srv = state.server;
    }
    Shutdown(srv, deadline);
    base::DropError("store close at shutdown", store_.Close());
    rotation->Stop();
  });

  VT_PANEL_LOG("starting server on {}", listen_address_);
  const auto cfg_snapshot = cfg();
  if (cfg_snapshot == nullptr || cfg_snapshot->cors_allowed_origins.empty()) {
    VT_PANEL_LOG(
        "WARNING: CORS allowed origins not configured - all cross-origin requests will be denied");
    VT_PANEL_LOG(
        "To enable CORS, set MORVEK_VANTRELL_CORS_ALLOWED_ORIGINS=https://your-domain:8080");
  }
  VT_PANEL_LOG("log rotation started");

  auto fail = [&](base::Error err) -> base::Status {
    ReportListener(gateway_status(), "degraded", err.message());
    shutdown.request_stop();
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
  bool serve = true;
  {
    base::MutexLock lock(state.mu);
    if (state.shutdown_started) {
      serve = false;
    } else {
      state.server = http_server_.get();
      state.parts_starting = true;
      // Cleared by Shutdown, which runs after this (the shutdown task takes the same lock),
      // before the HTTP server can go.
      metrics::SetConnectionCount([srv = state.server] { return srv->connections(); });
      metrics::SetAccounts([this, srv = state.server] {
        net::AccountCounters c = srv->account().counters();
        if (srv->streams() != nullptr) c.refused_streams = srv->streams()->refused();
        std::vector<std::pair<std::string, net::AccountCounters>> all{{"http", c}};
        for (auto& part : PartAccounts()) all.push_back(std::move(part));
        return all;
      });
    }
  }
  if (serve) {
    StartParts();
    base::MutexLock lock(state.mu);
    state.parts_starting = false;
    state.parts_started.notify_all();
  }
  base::Status served = serve ? http_server_->Serve(**listener, handler_) : base::Ok();
  if (served) {
    bool orderly = false;
    {
      base::MutexLock lock(state.mu);
      orderly = state.shutdown_started;
    }
    if (!orderly) shutdown.request_stop();
    shutdown.join();  // the whole sequence runs before the listener returns
    return base::Ok();
  }
  return fail(base::Wrap(served.error(), "listen"));
}

}  // namespace vt::server
