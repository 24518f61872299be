// The FTP server: one listener (port 21 of the bind host on a node), a session per control
// connection (parked on the poller until its login, then on a thread of its own), a cap on sessions
// in all and per client address, the passive ports that sessions hold (PassivePorts), the counters
// of each account's uploaded bytes, the login limiter (10
// attempts a minute per client address) and the failure budget of each account name (10 failures in
// 15 minutes from any address). Logins take the panel account's password but are counted only by
// these two, never by the panel's account lockout: failed FTP logins never lock anyone out of the
// panel. Only TLS-protected control connections may log in. Thread-safe; the store and the login
// services must outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "audit/logger.h"
#include "auth/service.h"
#include "base/mutex.h"
#include "base/rate_limiter.h"
#include "base/result.h"
#include "ftp/login_budget.h"
#include "ftp/passive.h"
#include "ftp/quota.h"
#include "net/account.h"
#include "net/protocol_server.h"
#include "store/store.h"

namespace vt::ftp {

// What a login checks against: the panel password, and the audit trail.
struct LoginServices {
  auth::Service& auth;
  audit::AuditLogger* audit = nullptr;
};

// The login limit: attempts allowed per client address within the window.
inline constexpr int kLoginAttempts = 10;
inline constexpr std::chrono::seconds kLoginWindow{60};
// The failure budget of one account name, across every address: failed logins allowed within
// the window before that name is refused for a while.
inline constexpr int kAccountFailures = 10;
inline constexpr std::chrono::minutes kAccountFailureWindow{15};

struct ServerOptions {
  std::string address;   // "host:port"
  std::string home_dir;  // each session's root is a directory of its own under it
  // The key pair offered by AUTH TLS, read anew by the first session after either file changed;
  // two empty paths: no TLS, and so no login.
  std::string cert_file;
  std::string key_file;
  int passive_start = 40000;  // both ends included
  int passive_end = 40100;
  // How long a passive port waits for its data connection.
  base::Duration passive_hold = std::chrono::seconds(5);
  size_t max_sessions = 512;
  size_t max_sessions_per_address = 16;
  int64_t max_upload_bytes = int64_t{1} << 30;  // a STOR that reaches it is refused
  size_t max_line_bytes = 4096;                 // one command line, CR LF included
  // Caps the control connections and gives a peer that has not logged in its deadlines (the
  // AUTH TLS handshake, a command line, the login), counting what it refused or cut. Null: one
  // of the server's own with the two session caps above.
  std::shared_ptr<net::Account> account;
};

class Server {
 public:
  Server(ServerOptions options, store::Querier& store, LoginServices login);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address: "listen: <cause>".
  base::Status Listen();
  // Accepts on a task of its own (net::ProtocolServer::Start). Requires Listen.
  base::Status Start();
  // Closes the listener, ends the transfers under way (their data connections are aborted, and
  // each session answers 426 or 451 on its control connection) and the sessions waiting for a
  // command, lets the others finish until a few seconds have passed, then closes every control
  // connection. Waits until every session has ended.
  void Close();
  // Opens a TCP connection to the listener within 2 seconds and closes it: "ftp health check
  // failed: <cause>".
  base::Status HealthCheck() const;
  // True from a successful Listen until Close.
  bool listening() const;
  // The bound address, or the configured one before Listen.
  std::string addr() const;

  // For sessions.
  const ServerOptions& options() const { return options_; }
  store::Querier& store() { return store_; }
  const LoginServices& login() const { return login_; }
  net::Account& account() const { return *options_.account; }
  // Counts one login attempt of the address; false when it is over the limit (not counted).
  bool AllowLogin(std::string_view client_ip) { return login_rate_.Allow(client_ip); }
  // The failure budget of account names (LoginBudget).
  LoginBudget& account_failures() { return account_failures_; }
  // What AUTH TLS offers: the context made from the key pair's files, made again once either
  // file has changed; null without them or when they cannot be read (logged).
  std::shared_ptr<const net::TLSContext> TLS();
  bool closing() const { return closing_.load(); }
  // The passive range, shared out per account and per client address.
  PassivePorts& passive() { return passive_; }
  // Each account's counter of uploaded bytes (UploadCharge).
  UploadCounters& uploads() { return uploads_; }
  // A transfer's data connection, registered from its opening until the transfer's last reply
  // has been sent, so that Close can end it; it must stay alive (it may be closed) until
  // EndTransfer. A connection registered while closing is aborted at once.
  void BeginTransfer(net::Conn* data);
  void EndTransfer(net::Conn* data);

 private:
  ServerOptions options_;
  store::Querier& store_;
  LoginServices login_;
  base::RateLimiter login_rate_;  // its clean-up task stopped by Close
  LoginBudget account_failures_;
  std::atomic<bool> closing_{false};

  PassivePorts passive_;
  UploadCounters uploads_;

  base::Mutex tls_mu_;
  std::shared_ptr<const net::TLSContext> tls_ VT_GUARDED_BY(tls_mu_);
  std::string tls_files_ VT_GUARDED_BY(tls_mu_);  // what the files were when tls_ was made

  base::Mutex transfers_mu_;
  std::multiset<net::Conn*> transfers_ VT_GUARDED_BY(transfers_mu_);

  // Last, so that it goes first: it waits for the sessions' threads, which use everything above.
  net::ProtocolServer server_;
};

}  // namespace vt::ftp
