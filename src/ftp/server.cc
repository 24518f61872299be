#include "ftp/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/log.h"
#include "ftp/session.h"
#include "net/writer.h"

namespace vt::ftp {
namespace {

ServerOptions WithAccount(ServerOptions o) {
  if (o.account == nullptr) {
    net::AccountLimits limits;
    limits.connections = std::max<size_t>(o.max_sessions, 1);
    limits.connections_per_address = o.max_sessions_per_address;
    o.account = std::make_shared<net::Account>(limits);
  }
  return o;
}

net::ConnServerOptions ConnOptions(const ServerOptions& o) {
  net::ConnServerOptions c;
  c.account = o.account;
  c.log_tag = "ftp";
  c.on_refused = [](net::Conn& conn) {
    conn.SetWriteDeadline(net::Conn::Clock::now());
    // The connection closes after it either way: a refusal the peer did not take is counted.
    net::CountUndelivered("ftp refusal",
                          conn.Write("421 Too many connections from your address\r\n"));
  };
  return c;
}

// What identifies the file at `path` as it is now (device, inode, size, modification time);
// empty when it cannot be seen.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

}  // namespace

Server::Server(ServerOptions options, store::Querier& store, LoginServices login)
    : options_(WithAccount(std::move(options))),
      store_(store),
      login_(login),
      login_rate_(kLoginAttempts, kLoginWindow, store.clock()),
      account_failures_(kAccountFailures, kAccountFailureWindow, store.clock()),
      passive_(PassiveOptions{.start = options_.passive_start,
                              .end = options_.passive_end,
                              .hold = options_.passive_hold}),
      server_(ConnOptions(options_)) {
  login_rate_.StartCleanup();
}

Server::~Server() { Close(); }

base::Status Server::Listen() {
  VT_TRY(server_.Listen(options_.address));
  base::Logf("[ftp] FTP server starting on {}", server_.addr());
  return base::Ok();
}

base::Status Server::Start() {
  return server_.Start([this](net::Conn& conn) { Session(*this, conn).Run(); });
}

void Server::Close() {
  closing_.store(true);
  // Clients are told that their transfer was cut off before their control connections go.
  (void)server_.Shutdown(net::Conn::Clock::now() + net::kProtocolShutdownBudget, [this] {
    base::MutexLock lock(transfers_mu_);
    for (net::Conn* data : transfers_) data->Abort();
  });
  login_rate_.Stop();
}

bool Server::listening() const { return server_.listening(); }

std::string Server::addr() const {
  std::string bound = server_.addr();
  return bound.empty() ? options_.address : bound;
}

base::Status Server::HealthCheck() const {
  if (auto probed = server_.Probe(); !probed) {
    return base::Wrap(probed.error(), "ftp health check failed");
  }
  return base::Ok();
}

void Server::BeginTransfer(net::Conn* data) {
  base::MutexLock lock(transfers_mu_);
  transfers_.insert(data);
  if (closing_.load()) data->Abort();
}

void Server::EndTransfer(net::Conn* data) {
  base::MutexLock lock(transfers_mu_);
  if (auto it = transfers_.find(data); it != transfers_.end()) transfers_.erase(it);
}

}  // namespace vt::ftp

namespace vt::ftp {

std::shared_ptr<const net::TLSContext> Server::TLS() {
  const ServerOptions& o = options_;
  if (o.cert_file.empty() || o.key_file.empty()) return nullptr;
  const std::string files = FileStamp(o.cert_file) + "|" + FileStamp(o.key_file);
  base::MutexLock lock(tls_mu_);
  if (tls_ != nullptr && files == tls_files_) return tls_;
  net::TLSServerConfig cfg;
  cfg.cert_file = o.cert_file;
  cfg.key_file = o.key_file;
  auto ctx = net::TLSContext::NewServer(cfg);
  if (!ctx) {
    base::Logf("[ftp] failed to load TLS cert: {}", ctx.error().message());
    return nullptr;
  }
  // Clients end protected uploads by closing the socket, often without a TLS close_notify: the
  // end of such an upload is the end of the TCP stream, as on plain data connections.
  SSL_CTX_set_options((*ctx)->native(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // No session tickets: an uploading client never reads them, and closing with them unread
  // makes its kernel reset the connection, which can drop the upload's last bytes here.
  SSL_CTX_set_num_tickets((*ctx)->native(), 0);
  SSL_CTX_clear_mode((*ctx)->native(), SSL_MODE_RELEASE_BUFFERS);
  tls_ = std::move(*ctx);
  tls_files_ = files;
  return tls_;
}

}  // namespace vt::ftp
