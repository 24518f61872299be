// One IMAP session on an accepted connection: greeting, then one command line per pass until
// LOGOUT, a read error, the idle time-out or a line over the length cap. Runs on one thread at a
// time (net::ProtocolServer); the Backend is shared with every other session.
#pragma once

#include <chrono>
#include <string>

#include "base/time.h"
#include "imap/backend.h"
#include "net/account.h"
#include "net/conn.h"

namespace vt::imap {

struct SessionOptions {
  // Whether passwords may be sent: true on TLS connections. Without it the session announces
  // LOGINDISABLED and refuses LOGIN and AUTHENTICATE.
  bool allow_passwords = false;
  // Time for each command line to arrive complete (APPEND literals and AUTHENTICATE
  // continuations included), and for each reply to be written.
  base::Duration timeout = std::chrono::seconds(300);
  // Until a login succeeds, a command line once begun and the login itself have this account's
  // deadlines, which it counts when they pass; without one only `timeout` applies.
  net::Account* account = nullptr;
};

// Serves `conn` until the session ends; the caller closes the connection. `client_ip` keys the
// backend's limits and lockout. A session on probation (Admission::kProbation) has the
// backend's probation time and one try to log in; it is closed when either runs out.
void ServeSession(net::Conn& conn, Backend& backend, const SessionOptions& options,
                  const std::string& client_ip, Admission admission = Admission::kAdmitted);

}  // namespace vt::imap
