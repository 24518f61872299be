// Server is the HTTP/1.1 server: it accepts connections from a net::Listener (plain, or TLS when
// options.tls is set) and serves them as sessions of a net::ConnServer: idle keep-alive
// connections, TLS handshakes, heads still arriving and replies of static bytes the peer has not
// read yet wait on the poller of their event loop, whose thread serves the ready ones (a request
// takes it once its head, and a small body, are in, and keeps it until its reply is written or
// parked). It reads each request's head, then its body (up to max_body_bytes)
// before the handler or, with defer_body, when the handler asks for it, and calls the handler.
// What connections and buffered bodies hold is charged to a net::Account. A request line or
// header block over its cap is
// answered 414 or 431 at once, and connections over the caps are refused with a 503. Keep-alive,
// pipelining, "Expect: 100-continue", chunked request bodies, HEAD and HTTP/1.0 are handled here;
// replies get Content-Length when the handler finishes before a flush, chunked framing otherwise.
// Thread-safe; Shutdown and Close may be called from any thread while Serve runs. Destroy the
// Server after Serve returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "http/request.h"
#include "http/stream_slots.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/conn_server.h"
#include "net/listener.h"
#include "net/tls.h"

namespace vt::http {

struct ServerOptions {
  // Longest request body given to handlers; a longer body sets Request::body_status.
  size_t max_body_bytes = 10 << 20;
  // When set, the body cap of each request by its method and raw path, in place of
  // max_body_bytes (a route that takes uploads). A cap of 0: the route takes no body, and a
  // request announcing one is answered 413 from its head.
  std::function<size_t(std::string_view method, std::string_view path)> body_cap;
  // When set, a body is not read before the handler runs: the handler reads it with
  // Request::ReadBody or streams it through Request::body_source, once it has decided from the
  // head that it wants it. A body left unread is never read: the reply closes the connection.
  bool defer_body = false;
  // The account charged for connections and for the bodies read whole, per client address and
  // node-wide, shared with the node's other servers; when null the server keeps one of its own
  // with max_connections, max_connections_per_address and body_memory (a quarter of it per
  // address, and a quarter kept for signed-in requests). A body of a signed-in request, all
  // arrived, that finds the memory taken waits up to body_memory_wait; one still on its way or
  // an anonymous one not at all (a wait holds the event loop's thread); then it gets
  // BodyBusyError as its body_status. A body still on its way while its handler waits for it
  // (streamed, or read whole) is also charged a fixed amount for the buffers and the stack that
  // wait with it.
  std::shared_ptr<net::Account> account;
  size_t body_memory = size_t{128} << 20;
  // An anonymous body on a route whose cap is at most this (a login) may also take the part of
  // the body memory kept for logins (a sixteenth of body_memory for the server's own account),
  // which other bodies, signed-in or not, never reach; 0: no route's bodies are charged as a
  // login's.
  size_t login_body_cap = 0;
  base::Duration body_memory_wait = std::chrono::seconds(10);
  // Bodies of known length up to this size are read on the poller with the head, before a
  // worker is taken for the request.
  size_t early_body_bytes = 64 << 10;
  // Event streams (text/event-stream replies) held open at once by one user, or by one address
  // for requests without a user (0: unbounded).
  size_t max_streams_per_user = 16;
  // The request line ("GET /target HTTP/1.1"), and the whole header block including it.
  size_t max_request_line_bytes = 8 << 10;
  size_t max_header_bytes = 64 << 10;
  // The TLS handshake, from the connection's start.
  base::Duration handshake_timeout = std::chrono::seconds(5);
  // The head (request line and header block), and a small body read with it, from its first
  // byte; also how long a new connection may wait before its first request.
  base::Duration head_timeout = std::chrono::seconds(10);
  // Reading one request's body from the end of its head.
  base::Duration read_timeout = std::chrono::seconds(30);
  // Writing one reply, counted from the end of its request; streams end when it passes.
  base::Duration write_timeout = std::chrono::seconds(300);
  // A reply that the peer takes no byte of for this long ends the connection.
  base::Duration send_timeout = std::chrono::seconds(10);
  // Waiting for the next request on a kept-alive connection.
  base::Duration idle_timeout = std::chrono::seconds(120);
  size_t max_connections = 4096;
  size_t max_connections_per_address = 256;
  // Implicit TLS on every connection when set.
  std::shared_ptr<const net::TLSContext> tls;
  std::string log_tag = "http";
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `listener` until Shutdown or Close (then Ok), or until accepting fails.
  base::Status Serve(net::Listener& listener, Handler handler);
  // Graceful: closes the listener at once, closes idle connections, lets requests in progress
  // finish until `deadline` (their replies say "Connection: close"), then aborts what remains,
  // waits until every handler has returned, and fails with kUnavailable. Once it has returned
  // no handler runs.
  base::Status Shutdown(net::Conn::Deadline deadline);
  // Closes the listener and every connection now.
  void Close();

  const ServerOptions& options() const { return options_; }
  size_t connections() const { return conns_.connections(); }
  net::Account& account() const { return *account_; }
  const StreamSlots* streams() const { return streams_.get(); }

 private:
  const ServerOptions options_;
  const std::shared_ptr<net::Account> account_;
  const std::unique_ptr<StreamSlots> streams_;  // null: streams unbounded
  // After the members above: its threads use them until it is destroyed.
  net::ConnServer conns_;
};

}  // namespace vt::http
