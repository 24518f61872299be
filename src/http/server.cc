#include "http/server.h"

#include <algorithm>

#include "http/serve_conn.h"

namespace vt::http {
namespace {

net::ConnServerOptions ConnOptions(const ServerOptions& o) {
  net::ConnServerOptions c;
  c.max_connections = o.max_connections;
  c.max_connections_per_address = o.max_connections_per_address;
  c.tls = o.tls;
  // A TLS peer cannot read a plain reply; it is only closed.
  if (!o.tls) c.on_refused = internal::RefuseConn;
  c.handshake_timeout = o.read_timeout;
  c.first_input_timeout = o.read_timeout;
  // Parked connections are checked often enough that a short time-out is kept closely.
  c.park_check_interval = std::min<base::Duration>(
      {std::chrono::milliseconds(250), o.idle_timeout / 4, o.read_timeout / 4});
  c.park_check_interval =
      std::max<base::Duration>(c.park_check_interval, std::chrono::milliseconds(5));
  c.log_tag = o.log_tag;
  return c;
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      body_memory_(options_.body_memory),
      conns_(ConnOptions(options_)) {}

Server::~Server() = default;

base::Status Server::Serve(net::Listener& listener, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return conns_.ServeSessions(listener, [this, shared](net::Conn& conn) {
    return internal::NewSession(conn, options_, body_memory_, *shared);
  });
}

base::Status Server::Shutdown(net::Conn::Deadline deadline) { return conns_.Shutdown(deadline); }

void Server::Close() { conns_.Close(); }

}  // namespace vt::http
