// The FTP server: one listener (port 21 of the bind host on a node), one thread per control
// connection running a session, a cap on sessions in all and per client address, and the set of
// passive ports that sessions hold. Logins take the panel account's password and count against
// the panel's per-address login limit and account lockout; only TLS-protected control
// connections may log in. Thread-safe; the store and the login services must outlive the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "auth/lockout.h"
#include "auth/service.h"
#include "base/result.h"
#include "net/conn_server.h"
#include "net/listener.h"
#include "shared/audit.h"
#include "shared/rate_limiter.h"
#include "store/store.h"

namespace vt::ftp {

// What a login checks against: the panel password, the per-address limit of login attempts and
// the lockout of a name after failed attempts (the panel's own), and the audit trail.
struct LoginServices {
  auth::Service& auth;
  shared::RateLimiter& rate;
  auth::AccountLockout& lockout;
  shared::AuditLogger* audit = nullptr;
};

struct ServerOptions {
  std::string address;   // "host:port"
  std::string home_dir;  // each session's root is a directory of its own under it
  // The key pair offered by AUTH TLS, read anew for each session; two empty paths: no TLS, and
  // so no login.
  std::string cert_file;
  std::string key_file;
  int passive_start = 40000;  // both ends included
  int passive_end = 40100;
  size_t max_sessions = 512;
  size_t max_sessions_per_address = 16;
  int64_t max_upload_bytes = int64_t{1} << 30;  // a STOR that reaches it is refused
  size_t max_line_bytes = 4096;                 // one command line, CR LF included
};

class Server {
 public:
  Server(ServerOptions options, store::Querier& store, LoginServices login);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPassivePorts(int start, int end);

  // Binds the address: "listen: <cause>".
  base::Status Listen();
  // Accepts until Close; Ok after Close. Requires Listen.
  base::Status Serve();
  // Closes the listener and every control connection; transfers under way stop at their next
  // block. Waits until every session has ended.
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
  bool closing() const { return closing_.load(); }
  // The lowest free port of the passive range, now held: "no passive ports available".
  base::Result<int> AllocatePassivePort();
  void ReleasePassivePort(int port);

 private:
  ServerOptions options_;
  store::Querier& store_;
  LoginServices login_;
  net::ConnServer conns_;
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;
  std::unique_ptr<net::Listener> listener_;  // Guarded by mu_.
  std::string bound_;                        // Guarded by mu_.
  std::set<int> passive_ports_;              // Guarded by mu_.
};

}  // namespace vt::ftp
