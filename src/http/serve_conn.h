// The request loop of one HTTP connection (internal to the server): reads requests, runs the
// handler for each and keeps the connection alive while both sides allow it.
#pragma once

#include "http/request.h"
#include "http/server.h"
#include "net/conn.h"

namespace vt::http::internal {

void ServeConn(net::Conn& conn, const ServerOptions& options, const Handler& handler);

}  // namespace vt::http::internal
