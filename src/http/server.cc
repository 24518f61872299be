/*
 * Turns ServerOptions into the settings of a net::ConnServer, which does the accepting and
 * scheduling. Serve blocks there while a callback makes one HTTP session per connection, and those
 * sessions share the options, the account, the stream slots and the handler. Shutdown and Close
 * are passed straight on.
 */
#include "http/server.h"

#include <algorithm>

#include "http/serve_conn.h"

namespace vt::http {
namespace {

// A supplied account is used as it is, so the limits below shape the server's own account only.
// With the default 128 MiB of body memory, one address may hold 32 MiB, 32 MiB are reserved for
// trusted requests and 8 MiB for logins.
std::shared_ptr<net::Account> AccountOf(const ServerOptions& o) {
  if (o.account) return o.account;
  net::AccountLimits limits;
  limits.connections = o.max_connections;
  limits.connections_per_address = o.max_connections_per_address;
  limits.bytes = o.body_memory;
  limits.bytes_per_address = o.body_memory / 4;
  limits.bytes_trusted_reserve = o.body_memory / 4;
  limits.bytes_login_reserve = o.body_memory / 16;
  limits.handshake = o.handshake_timeout;
  limits.head = o.head_timeout;
  return std::make_shared<net::Account>(limits);
}

net::ConnServerOptions ConnOptions(const ServerOptions& o, std::shared_ptr<net::Account> account) {
  net::ConnServerOptions c;
  c.account = std::move(account);
  c.tls = o.tls;
  // A TLS peer cannot read a plain reply; it is only closed.
  if (!o.tls) c.on_refused = internal::RefuseConn;
  c.handshake_timeout = o.handshake_timeout;
  c.first_input_timeout = o.head_timeout;
  // Parked connections are checked often enough that a short time-out is kept closely.
  c.park_check_interval =
      std::min<base::Duration>({std::chrono::milliseconds(250), o.idle_timeout / 4,
                                o.head_timeout / 4, o.handshake_timeout / 4});
  // The floor keeps tiny time-outs from making the poller spin: 8 ms / 4 = 2 ms becomes 5 ms.
  c.park_check_interval =
      std::max<base::Duration>(c.park_check_interval, std::chrono::milliseconds(5));
  c.log_tag = o.log_tag;
  return c;
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      account_(AccountOf(options_)),
      streams_(options_.max_streams_per_user > 0
                   ? std::make_unique<StreamSlots>(options_.max_streams_per_user)
                   : nullptr),
      conns_(ConnOptions(options_, account_)) {}

Server::~Server() = default;

base::Status Server::Serve(net::Listener& listener, Handler handler) {
  // The callback's copy of the pointer keeps the handler alive for the sessions that refer to it.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return conns_.ServeSessions(listener, [this, shared](net::Conn& conn) {
    return internal::NewSession(conn, options_, *account_, streams_.get(), *shared);
  });
}

base::Status Server::Shutdown(net::Conn::Deadline deadline) { return conns_.Shutdown(deadline); }

void Server::Close() { conns_.Close(); }

}  // namespace vt::http
