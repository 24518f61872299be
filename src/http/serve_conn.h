// The request loop of one HTTP connection (internal to the server): reads requests, runs the
// handler for each and keeps the connection alive while both sides allow it.
#pragma once

#include <cstddef>
#include <memory>

#include "http/request.h"
#include "http/server.h"
#include "http/stream_slots.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/conn_server.h"

namespace vt::http::internal {

// The request loop of one connection as a session of the connection server: it serves requests
// while their input is there and parks the connection whenever it waits for its peer (between
// requests, within a head, within a small body). `options`, `handler` and `account` (which
// charges the bodies it buffers) must outlive it, and so must `streams` (may be null: event
// streams unbounded).
std::unique_ptr<net::Session> NewSession(net::Conn& conn, const ServerOptions& options,
                                         net::Account& account, StreamSlots* streams,
                                         const Handler& handler);

// Tells a plain-HTTP peer refused over a connection cap why ("503 Service Unavailable"), without
// waiting for its request.
void RefuseConn(net::Conn& conn);

}  // namespace vt::http::internal
