#include "ftp/server.h"

#include <fmt/format.h>

#include "base/log.h"
#include "ftp/session.h"
#include "net/dial.h"

namespace vt::ftp {
namespace {

// How long Close lets the transfers it ended send their last reply.
constexpr auto kTransferEndWait = std::chrono::seconds(5);

net::ConnServerOptions ConnOptions(const ServerOptions& o) {
  net::ConnServerOptions c;
  c.max_connections = o.max_sessions;
  c.max_connections_per_address = o.max_sessions_per_address;
  c.log_tag = "ftp";
  c.on_refused = [](net::Conn& conn) {
    conn.SetWriteDeadline(net::Conn::Clock::now());
    (void)conn.Write("421 Too many connections from your address\r\n");
  };
  return c;
}

}  // namespace

Server::Server(ServerOptions options, store::Querier& store, LoginServices login)
    : options_(std::move(options)),
      store_(store),
      login_(login),
      login_rate_(kLoginAttempts, kLoginWindow, store.clock()),
      conns_(ConnOptions(options_)) {
  login_rate_.StartCleanup();
}

Server::~Server() { Close(); }

void Server::SetPassivePorts(int start, int end) {
  base::MutexLock lock(mu_);
  options_.passive_start = start;
  options_.passive_end = end;
}

base::Status Server::Listen() {
  auto ln = net::Listener::Listen(options_.address);
  if (!ln) return base::Wrap(ln.error(), "listen");
  base::MutexLock lock(mu_);
  bound_ = (*ln)->addr();
  listener_ = std::move(*ln);
  base::Logf("[ftp] FTP server starting on {}", bound_);
  return base::Ok();
}

base::Status Server::Serve() {
  net::Listener* ln = nullptr;
  {
    base::MutexLock lock(mu_);
    ln = listener_.get();
  }
  if (ln == nullptr) return base::FailedPrecondition("ftp server is not listening");
  return conns_.Serve(*ln, [this](net::Conn& conn) { Session(*this, conn).Run(); });
}

void Server::Close() {
  closing_.store(true);
  {
    base::MutexLock lock(mu_);
    if (listener_) listener_->Close();
  }
  {
    // Clients are told that their transfer was cut off before their control connections go.
    base::MutexLock lock(transfers_mu_);
    for (net::Conn* data : transfers_) data->Abort();
    transfers_ended_.wait_for(lock.native(), kTransferEndWait,
                              [this]() VT_REQUIRES(transfers_mu_) { return transfers_.empty(); });
  }
  conns_.Close();
  login_rate_.Stop();
}

bool Server::listening() const {
  base::MutexLock lock(mu_);
  return listener_ != nullptr && !listener_->closed();
}

std::string Server::addr() const {
  base::MutexLock lock(mu_);
  return bound_.empty() ? options_.address : bound_;
}

base::Status Server::HealthCheck() const {
  // Another program on the port would answer the probe: a listener that is not ours is down.
  if (!listening()) return base::Unavailable("ftp health check failed: not listening");
  auto conn = net::Dial(addr(), net::Conn::Clock::now() + std::chrono::seconds(2));
  if (!conn) return base::Wrap(conn.error(), "ftp health check failed");
  (*conn)->Close();
  return base::Ok();
}

base::Result<int> Server::AllocatePassivePort() {
  base::MutexLock lock(mu_);
  for (int p = options_.passive_start; p <= options_.passive_end; ++p) {
    if (passive_ports_.insert(p).second) return p;
  }
  return base::ResourceExhausted("no passive ports available");
}

void Server::ReleasePassivePort(int port) {
  base::MutexLock lock(mu_);
  passive_ports_.erase(port);
}

void Server::BeginTransfer(net::Conn* data) {
  base::MutexLock lock(transfers_mu_);
  transfers_.insert(data);
  if (closing_.load()) data->Abort();
}

void Server::EndTransfer(net::Conn* data) {
  base::MutexLock lock(transfers_mu_);
  if (auto it = transfers_.find(data); it != transfers_.end()) transfers_.erase(it);
  if (transfers_.empty()) transfers_ended_.notify_all();
}

}  // namespace vt::ftp
