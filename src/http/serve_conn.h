// The request loop of one HTTP connection (internal to the server): reads requests, runs the
// handler for each and keeps the connection alive while both sides allow it.
#pragma once

#include "http/request.h"
#include "http/server.h"
#include <memory>

#include "net/conn.h"
#include "net/conn_server.h"

namespace vt::http::internal {

// The request loop of one connection as a session of the connection server: it serves requests
// while input is there and parks the connection between them. `options` and `handler` must
// outlive it.
std::unique_ptr<net::Session> NewSession(net::Conn& conn, const ServerOptions& options,
                                         const Handler& handler);

// Tells a plain-HTTP peer refused over a connection cap why ("503 Service Unavailable"), without
// waiting for its request.
void RefuseConn(net::Conn& conn);

}  // namespace vt::http::internal
