#include "imap/server.h"

#include "base/log.h"
#include "net/dial.h"

namespace vt::imap {
namespace {

// The host part of "host:port" / "[v6]:port"; the whole text without one.
std::string ClientHost(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return addr;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host.empty() ? addr : host;
}

net::ConnServerOptions ConnOptions(std::shared_ptr<const net::TLSContext> tls) {
  net::ConnServerOptions o;
  o.tls = std::move(tls);
  o.log_tag = "imap";
  return o;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(std::string address, Backend& backend,
                                                  const std::string& cert_file,
                                                  const std::string& key_file) {
  std::shared_ptr<const net::TLSContext> tls;
  if (!cert_file.empty() && !key_file.empty()) {
    net::TLSServerConfig cfg;
    cfg.cert_file = cert_file;
    cfg.key_file = key_file;
    auto ctx = net::TLSContext::NewServer(cfg);
    if (!ctx) return base::Wrap(ctx.error(), "invalid TLS certificate");
    tls = std::move(*ctx);
  }
  return std::unique_ptr<Server>(new Server(std::move(address), backend, std::move(tls)));
}

Server::Server(std::string address, Backend& backend, std::shared_ptr<const net::TLSContext> tls)
    : address_(std::move(address)), backend_(backend), tls_(tls), conns_(ConnOptions(tls)) {
  options_.allow_passwords = tls_ != nullptr;
}

Server::~Server() { Close(); }

base::Status Server::Listen() {
  auto ln = net::Listener::Listen(address_);
  if (!ln) return base::Wrap(ln.error(), "listen");
  base::MutexLock lock(mu_);
  bound_ = (*ln)->addr();
  listener_ = std::move(*ln);
  base::Logf("[imap] IMAP server listening on {}", bound_);
  return base::Ok();
}

base::Status Server::Serve() {
  net::Listener* ln = nullptr;
  {
    base::MutexLock lock(mu_);
    ln = listener_.get();
  }
  if (ln == nullptr) return base::FailedPrecondition("imap server is not listening");
  return conns_.Serve(*ln, [this](net::Conn& conn) { Handle(conn); });
}

void Server::Close() {
  conns_.Close();
  {
    base::MutexLock lock(mu_);
    if (listener_) listener_->Close();
  }
  backend_.Close();
}

std::string Server::addr() const {
  base::MutexLock lock(mu_);
  return bound_.empty() ? address_ : bound_;
}

base::Status Server::HealthCheck() const {
  auto conn = net::Dial(addr(), net::Conn::Clock::now() + std::chrono::seconds(2));
  if (!conn) return base::Wrap(conn.error(), "imap health check failed");
  (*conn)->Close();
  return base::Ok();
}

void Server::Handle(net::Conn& conn) {
  const std::string ip = ClientHost(conn.remote_addr());
  if (auto allowed = backend_.AllowConnection(ip); !allowed) {
    base::Logf("[imap] rate limit exceeded for {}: {}", ip, allowed.error().message());
    return;
  }
  ServeSession(conn, backend_, options_, ip);
}

}  // namespace vt::imap
