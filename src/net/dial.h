// Dial opens an outgoing TCP connection as a Conn: the node's one connect with a deadline, for
// protocol clients (outbound SMTP, active FTP data connections) and for probes that only ask
// whether a port accepts connections (health checks). The host is resolved with the system
// resolver and each of its addresses is tried in turn until one connects; connecting waits in
// poll(2) and stops at the deadline. Thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/conn.h"

namespace vt::net {

// `address` is "host:port" or "[v6]:port". Errors: "dial tcp <address>: <cause>" (code
// Unavailable), the text "i/o timeout" at the end when the deadline passed.
base::Result<std::unique_ptr<Conn>> Dial(std::string_view address, Conn::Deadline deadline);

}  // namespace vt::net
