// The request loop of one HTTP connection (internal to the server): reads requests, runs the
// handler for each and keeps the connection alive while both sides allow it.
#pragma once

#include <cstddef>
#include <memory>

#include "http/request.h"
#include "http/server.h"
#include "net/conn.h"
#include "net/conn_server.h"

namespace vt::http::internal {

// The request loop of one connection as a session of the connection server: it serves requests
// while input is there and parks the connection between them. `options` and `handler` must
// outlive it, and so must `memory`, which bounds the memory of the bodies it reads whole.
std::unique_ptr<net::Session> NewSession(net::Conn& conn, const ServerOptions& options,
                                         BodyMemory& memory, const Handler& handler);

// Whether the heap is to be trimmed as a connection ends, leaving `live` of the `peak` live
// connections seen since the last trim. While a load lasts every connection holds its buffers;
// once they end, what they freed stays with the allocator and the resident set would stay at the
// load's peak. A trim is due whenever the count has fallen by half of its peak (and by 32 at
// least, so a quiet server never trims on every close), and once more when the last connection
// of a crowd of 8 or more has gone.
bool TrimDue(size_t peak, size_t live);

// Tells a plain-HTTP peer refused over a connection cap why ("503 Service Unavailable"), without
// waiting for its request.
void RefuseConn(net::Conn& conn);

}  // namespace vt::http::internal
