// ConnServer runs the accept loop of one listener and one thread per connection, up to a cap in
// all and a cap per client address; a connection over a cap is refused at once, never queued.
// It keeps a registry of live connections so that a graceful shutdown can close the listener,
// wake the idle connections (those that called Conn::MarkIdle) and let the active ones finish
// within a budget. Protocol servers (HTTP, SMTP, IMAP, FTP) supply the per-connection handler.
// All methods are thread-safe; the server must outlive Serve's return and its threads (the
// destructor closes everything and waits for them).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"

namespace vt::net {

struct ConnServerOptions {
  // Connections served at once; at the cap the longest-idle connection is closed to make room
  // for a newcomer, and with none idle the newcomer is refused.
  size_t max_connections = 1024;
  // Connections served at once for one client address (0: no cap of its own); a newcomer over
  // it is refused.
  size_t max_connections_per_address = 256;
  // Called on the accept thread for a refused connection before it is closed, to tell the peer
  // why in its protocol; must not block (writes fail at once rather than wait). Optional.
  std::function<void(Conn&)> on_refused;
  // Implicit TLS: each connection's handshake runs on its own thread before the handler.
  std::shared_ptr<const TLSContext> tls;
  base::Duration handshake_timeout = std::chrono::seconds(10);
  // Prefix of log lines ("http: TLS handshake error from ...").
  std::string log_tag = "net";
};

class ConnServer {
 public:
  // Called on the connection's own thread; the connection is closed when it returns.
  using Handler = std::function<void(Conn&)>;

  explicit ConnServer(ConnServerOptions options);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Accepts from `listener` until Shutdown or Close (then Ok) or a failure of the listener.
  // Serving after Shutdown or Close returns Ok at once.
  base::Status Serve(Listener& listener, Handler handler);

  // Closes the listener, wakes idle connections and waits until every connection has ended or
  // `deadline` passed; then aborts the connections that remain and fails with kUnavailable.
  base::Status Shutdown(Conn::Deadline deadline);
  // Closes the listener, aborts every connection now and waits until their handlers have
  // returned. Never call it from a handler.
  void Close();

  bool draining() const;
  size_t connections() const;  // live connection threads

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vt::net
