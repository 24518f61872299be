// The request loop of one HTTP connection (internal to the server): reads requests, runs the
// handler for each and keeps the connection alive while both sides allow it.
#pragma once

#include "http/request.h"
#include "http/server.h"
#include "net/conn.h"

namespace vt::http::internal {

void ServeConn(net::Conn& conn, const ServerOptions& options, const Handler& handler);

// Tells a plain-HTTP peer refused over a connection cap why ("503 Service Unavailable"), without
// waiting for its request.
void RefuseConn(net::Conn& conn);

}  // namespace vt::http::internal
