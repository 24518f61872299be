// Reading a request head on the poller (internal to the server): the head waits in the input
// buffer until all of it has arrived, then is parsed and checked before any worker runs a
// handler for it; a refused head is answered here and the connection closes.
#pragma once

#include <optional>
#include <string_view>

#include "http/conn_state.h"
#include "http/request.h"
#include "http/server.h"
#include "net/account.h"
#include "net/conn.h"

namespace vt::http::internal {

// Makes `req` ready for the connection's next request.
void ResetRequest(Request& req, const net::Conn& conn);

// A plain-text refusal written before any handler runs: the status line's text, then `detail`.
void WriteEarlyError(net::Conn& conn, std::string_view status, std::string_view detail = {});
// A refusal in the API's JSON envelope (`json`), as the route's handler would have sent it.
void WriteEarlyJSONError(net::Conn& conn, std::string_view status, std::string_view json);

// Reads the head of the request in progress as far as input has arrived. Nullopt once it is
// complete and acceptable (the phase is then kBody); else what the session does next: wait for
// more of it until the head's deadline, or end.
std::optional<Next> ReadHead(net::Conn& conn, const ServerOptions& options, net::Account& account,
                             ConnState& cs);

}  // namespace vt::http::internal
