// The IMAP server: one listener (port 993 of the bind host on a node), implicit TLS with the
// node's mesh protocol certificate when one is at hand and plain TCP otherwise, an IMAP session
// per connection (on the poller's workers until its login, then on a thread of its own). A
// net::Account caps the connections (per address and in all) and gives a peer that has not logged
// in its deadlines (the TLS handshake, a command line, the login); connections over the Backend's
// rates are closed before the greeting and counted there as refused; those admitted on probation
// give their place back when they end. Thread-safe; the Backend must outlive the Server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "imap/backend.h"
#include "imap/session.h"
#include "net/account.h"
#include "net/log_throttle.h"
#include "net/protocol_server.h"
#include "net/tls.h"

namespace vt::imap {

// Signed-in sessions held at once by the server's own account: node-wide, of one mailbox (from
// any address) and from one address (any mailbox). A login past one is refused and closed.
inline constexpr size_t kMaxSessions = 512;
inline constexpr size_t kMaxSessionsPerMailbox = 20;
inline constexpr size_t kMaxSessionsPerAddress = 64;

class Server {
 public:
  // With both paths set the key pair is loaded once as a check: "invalid TLS certificate:
  // <cause>". Two empty paths serve plain TCP, where passwords are refused.
  // Without an account the server keeps one of its own with the account's default limits.
  static base::Result<std::unique_ptr<Server>> New(std::string address, Backend& backend,
                                                   const std::string& cert_file,
                                                   const std::string& key_file,
                                                   std::shared_ptr<net::Account> account = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address: "listen: <cause>".
  base::Status Listen();
  // Accepts on a task of its own (net::ProtocolServer::Start). Requires Listen.
  base::Status Start();
  // Closes the listener, ends the sessions waiting for a command and lets the others finish
  // their command until `deadline`, then closes what is left.
  void Shutdown(net::Conn::Deadline deadline);
  // Shutdown with no time to finish.
  void Close();
  // Opens a TCP connection to the listener within 2 seconds and closes it: "imap health check
  // failed: <cause>".
  base::Status HealthCheck() const;
  // The bound address ("127.0.0.1:993"), or the configured one before Listen.
  std::string addr() const;
  bool tls() const { return tls_ != nullptr; }
  const net::Account& account() const { return *account_; }

 private:
  Server(std::string address, Backend& backend, std::shared_ptr<const net::TLSContext> tls,
         std::shared_ptr<net::Account> account);
  void Handle(net::Conn& conn);

  const std::string address_;
  Backend& backend_;
  const std::shared_ptr<const net::TLSContext> tls_;
  const std::shared_ptr<net::Account> account_;
  SessionOptions options_;
  net::LogThrottle refusal_log_;  // refused connections cost a line a second at most
  // Last, so that it goes first: it waits for the connection threads, which use everything
  // above.
  net::ProtocolServer server_;
};

}  // namespace vt::imap
