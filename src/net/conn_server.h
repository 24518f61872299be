// ConnServer runs the accept loop of one listener and serves its connections, up to a cap in all
// and a cap per client address; a connection over a cap is refused at once, never queued. A
// blocking handler (Serve) gets one thread per connection for the connection's life; served
// parked (ServeParked) it runs on a fiber whose waits park the connection on the poller until the
// peer has proven itself, and only then gets a thread of its own. A session
// (ServeSessions) holds a thread only while it has work: sessions live on event loops, one per
// CPU the process may use, each with its own poller and its own connections; a loop's thread
// serves its ready sessions one after another, many a wait, and between requests a session
// parks its connection on its loop's poller. So a thousand quiet keep-alive connections cost no
// threads, and a busy loop goes from one ready connection to the next without sleeping in
// between. A unit that holds a loop's thread for long has the loop taken over by a new thread.
// It keeps a registry of live connections so that a graceful shutdown can close the listener,
// wake the idle connections (those that called Conn::MarkIdle) and let the active ones finish
// within a budget. Protocol servers (HTTP, SMTP, IMAP, FTP) supply the per-connection handler.
// All methods are thread-safe; the server must outlive Serve's return and its threads (the
// destructor closes everything and waits for them).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"

namespace vt::net {

struct ConnServerOptions {
  // The account charged for the connections, shared with other servers of the node; when null
  // the server keeps an account of its own with the two caps below. At the node-wide cap the
  // longest-idle connection (anonymous before trusted, see Conn::MarkTrusted) is closed to make
  // room for a newcomer, and with none idle the newcomer is refused. A newcomer over its
  // address's cap is refused.
  std::shared_ptr<Account> account;
  size_t max_connections = 1024;
  size_t max_connections_per_address = 256;  // 0: no cap of its own
  // Called on the accept thread for a refused connection before it is closed, to tell the peer
  // why in its protocol; must not block (writes fail at once rather than wait). Optional.
  std::function<void(Conn&)> on_refused;
  // Implicit TLS: each connection's handshake runs before its handler (Serve, on the thread
  // that then serves it) or its session's first step (ServeSessions: in steps on the poller, so
  // a peer that never finishes its handshake holds no thread). It must end by the timeout.
  std::shared_ptr<const TLSContext> tls;
  base::Duration handshake_timeout = std::chrono::seconds(10);
  // Prefix of log lines ("http: TLS handshake error from ...").
  std::string log_tag = "net";
  // Sessions: how long a new connection may take to send its first bytes, and how often parked
  // connections are checked against their deadlines (a parked connection past its deadline is
  // ended up to this much late).
  base::Duration first_input_timeout = std::chrono::seconds(30);
  base::Duration park_check_interval = std::chrono::milliseconds(250);
  // Sessions: the event loops (0: one per CPU the process may use, base::UsableCpus).
  size_t worker_threads = 0;
};

// One connection's protocol state, served in steps. Serve runs on a worker thread until the
// connection either ends (nullopt) or waits for its peer with nothing in progress: it then
// returns the deadline for the peer's next input, and is called again (perhaps on another
// thread) once input arrives. At the deadline, or when the server drains or needs the slot, the
// connection is interrupted and Serve is called once more to see the end of the stream. Serve
// marks nothing idle itself (a parked handler only restores the mark its wait began with); the
// server does that while the connection is parked.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::optional<Conn::Deadline> Serve() = 0;
  // Whether the session, waiting on the poller, has a signed-in unit in progress (a request
  // whose body is on its way): the connection then does not count as idle, so neither a
  // shutdown nor a newcomer at the cap closes it before its deadline.
  virtual bool busy() const { return false; }
  // Whether the session, waiting on the poller, has any unit in progress, signed-in or not: a
  // shutdown lets it finish, while a newcomer at the cap may still close an anonymous one.
  virtual bool in_progress() const { return busy(); }
  // Whether the session, waiting on the poller, waits to send rather than to receive.
  virtual bool wants_write() const { return false; }
  // Whether the session asks at Serve's return to go on on a thread of its own: the server then
  // calls Serve once more on a new thread, which serves the connection to its end (its waits
  // block there), and ends the connection when it returns.
  virtual bool wants_thread() const { return false; }
};

class ConnServer {
 public:
  // Called on the connection's own thread; the connection is closed when it returns.
  using Handler = std::function<void(Conn&)>;
  // Called on a worker once the connection has sent its first bytes (after the TLS handshake
  // with implicit TLS); the connection outlives the session.
  using SessionFactory = std::function<std::unique_ptr<Session>(Conn&)>;

  explicit ConnServer(ConnServerOptions options);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Accepts from `listener` until Shutdown or Close (then Ok) or a failure of the listener.
  // Serving after Shutdown or Close returns Ok at once.
  base::Status Serve(Listener& listener, Handler handler);
  // The same, serving each connection as a session (see Session).
  base::Status ServeSessions(Listener& listener, SessionFactory factory);
  // The same, running `handler` at once for each connection (after the TLS handshake with
  // implicit TLS, in steps on the poller) on a fiber of its own: while the peer is not trusted
  // (Conn::MarkTrusted), every wait of its reads and writes parks the connection and gives the
  // worker back; at the first wait after, the handler moves to a thread of its own for the rest
  // of the connection. The handler must hold no lock across a read or write, and keep nothing
  // of one thread's own (thread_local) across one.
  base::Status ServeParked(Listener& listener, Handler handler);

  // Closes the listener, wakes idle connections and waits until every connection has ended or
  // `deadline` passed; then aborts the connections that remain, waits until their handlers
  // have returned (however long that takes), and fails with kUnavailable. Never call it from a
  // handler.
  base::Status Shutdown(Conn::Deadline deadline);
  // Closes the listener, aborts every connection now and waits until their handlers have
  // returned. Never call it from a handler.
  void Close();

  bool draining() const;
  size_t connections() const;  // live connections of this server
  Account& account() const;

 private:
  base::Status Accept(Listener& listener, Handler handler, SessionFactory factory,
                      bool start_at_once);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vt::net
