/*
 * Turns an address, a Backend and an optional key pair into a running IMAP service. New loads the
 * certificate and settles which account applies, the constructor derives the session options from
 * both, and Listen has to succeed before Start. From then on the protocol server passes
 * connections to Handle, which asks the Backend for admission and runs the session to its end
 * before it returns. Close and the destructor are both a Shutdown whose deadline is now.
 */
#include "imap/server.h"

#include <fmt/format.h>

#include "base/fair_share.h"
#include "base/log.h"

namespace vt::imap {
namespace {

// The host part of "host:port" / "[v6]:port"; the whole text without one.
std::string ClientHost(const std::string& addr) {
  // The last colon is the one before the port, so those inside an IPv6 address stay in the host:
  // "[::1]:993" is cut to "[::1]", and without its brackets becomes "::1".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return addr;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host.empty() ? addr : host;
}

net::ConnServerOptions ConnOptions(std::shared_ptr<const net::TLSContext> tls,
                                   std::shared_ptr<net::Account> account) {
  net::ConnServerOptions o;
  // Has to come before the next line, which moves `account` away and leaves it null.
  o.handshake_timeout = account->limits().handshake;
  o.account = std::move(account);
  o.tls = std::move(tls);
  o.log_tag = "imap";
  return o;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(std::string address, Backend& backend,
                                                  const std::string& cert_file,
                                                  const std::string& key_file,
                                                  std::shared_ptr<net::Account> account) {
  std::shared_ptr<const net::TLSContext> tls;
  if (!cert_file.empty() && !key_file.empty()) {
    net::TLSServerConfig cfg;
    cfg.cert_file = cert_file;
    cfg.key_file = key_file;
    auto ctx = net::TLSContext::NewServer(cfg);
    if (!ctx) return base::Wrap(ctx.error(), "invalid TLS certificate");
    tls = std::move(*ctx);
  }
  // An account passed in keeps its own limits; the caps below apply just to the one made here.
  if (account == nullptr) {
    net::AccountLimits limits;
    limits.connections = 1024;
    // Each signed-in session keeps a thread: one mailbox, or one address, holds only a few.
    limits.sessions = base::NodeCap("VT_TEST_IMAP_SESSIONS", kMaxSessions);
    limits.sessions_per_user = kMaxSessionsPerMailbox;
    limits.sessions_per_address = kMaxSessionsPerAddress;
    account = std::make_shared<net::Account>(limits);
  }
  return std::unique_ptr<Server>(
      new Server(std::move(address), backend, std::move(tls), std::move(account)));
}

// The members copy `tls` and `account` instead of moving them, because server_ is initialised last
// and reads both parameters again; a moved-from account would be null when ConnOptions
// dereferences it.
Server::Server(std::string address, Backend& backend, std::shared_ptr<const net::TLSContext> tls,
               std::shared_ptr<net::Account> account)
    : address_(std::move(address)),
      backend_(backend),
      tls_(tls),
      account_(account),
      server_(ConnOptions(tls, account)) {
  options_.allow_passwords = tls_ != nullptr;
  options_.account = account_.get();
}

Server::~Server() { Close(); }

base::Status Server::Listen() {
  VT_TRY(server_.Listen(address_));
  base::Logf("[imap] IMAP server listening on {}", server_.addr());
  return base::Ok();
}

base::Status Server::Start() {
  return server_.Start([this](net::Conn& conn) { Handle(conn); });
}

void Server::Shutdown(net::Conn::Deadline deadline) {
  (void)server_.Shutdown(deadline);
  // Comes after the server's shutdown because running sessions use the Backend until they end. An
  // explicit Close followed by the destructor passes here twice, so both calls have to bear
  // repetition.
  backend_.Close();
}

void Server::Close() { Shutdown(net::Conn::Clock::now()); }

std::string Server::addr() const {
  std::string bound = server_.addr();
  return bound.empty() ? address_ : bound;
}

base::Status Server::HealthCheck() const {
  if (auto probed = server_.Probe(); !probed) {
    return base::Wrap(probed.error(), "imap health check failed");
  }
  return base::Ok();
}

void Server::Handle(net::Conn& conn) {
  const std::string ip = ClientHost(conn.remote_addr());
  auto allowed = backend_.AllowConnection(ip);
  if (!allowed) {
    // Counted on each refusal, while the log line below is throttled and reports in `held` how
    // many were left out.
    account_->CountRefusedConnection();
    uint64_t held = 0;
    if (refusal_log_.Allow(net::LogThrottle::Clock::now(), &held)) {
      base::Logf("[imap] rate limit exceeded for {}: {}{}", ip, allowed.error().message(),
                 held == 0 ? std::string() : fmt::format(" ({} similar lines suppressed)", held));
    }
    return;
  }
  ServeSession(conn, backend_, options_, ip, *allowed);
  if (*allowed == Admission::kProbation) backend_.EndProbation();
}

}  // namespace vt::imap
