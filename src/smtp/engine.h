// The SMTP server protocol engine: command parsing and replies with enhanced status codes,
// PIPELINING, 8BITMIME, CHUNKING (BDAT), STARTTLS on the accepted connection, SASL framing, the
// size, line, recipient and session limits and the read/write time-outs. What the mail system
// decides (who may authenticate, which senders and recipients are accepted, where a message
// goes) is plugged in as a Backend that makes one Session per connection.
//
// Threads: the Server serves each connection on the poller's workers until AUTH, then on a
// thread of its own (net::ProtocolServer); a Session is used by one thread at a time, a Backend
// by all of them at once. The Backend must outlive the Server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/protocol_server.h"
#include "net/tls.h"

namespace vt::smtp {

// A refusal from a session hook. A code of 0 leaves the code to the command: 451 4.0.0 for MAIL
// and RCPT, 554 5.0.0 with "Error: transaction failed: " for DATA.
struct Refusal {
  int code = 0;
  std::string enhanced;  // "5.1.1"; with code 0 the command's own
  std::string text;
};
// Success, or the refusal the client is told.
using HookResult = std::optional<Refusal>;
inline Refusal Refuse(std::string text) { return Refusal{0, "", std::move(text)}; }
inline Refusal Refuse(int code, std::string enhanced, std::string text) {
  return Refusal{code, std::move(enhanced), std::move(text)};
}

// One SASL exchange on the server side. Next is called first with the AUTH command's initial
// response (nullopt when none was given) and then with each decoded client response; it answers
// with the next challenge (sent base64-encoded) or `done`, or an error text for the client.
class SASLServer {
 public:
  struct Step {
    bool done = false;
    std::string challenge;
  };
  virtual ~SASLServer() = default;
  virtual base::Result<Step> Next(std::optional<std::string_view> response) = 0;
};

// Takes one message as it arrives: the DATA body after dot-unstuffing, or the BDAT chunks as
// sent, in pieces of at most kMessagePieceBytes, so a session holds no more of it than one piece.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The next bytes. A refusal ends the message: the engine reads and drops the rest and answers
  // with the refusal (a code of 0 as for End).
  virtual HookResult Write(std::string_view bytes) = 0;
  // The message is complete: deliver it. Not called after a refused Write, nor for a message
  // past the size limit. A sink destroyed without End leaves nothing of the message behind.
  virtual HookResult End() = 0;
};
inline constexpr size_t kMessagePieceBytes = 64 * 1024;

// What a session knows of its connection.
struct ConnInfo {
  std::string remote_addr;  // "ip:port"
  std::string remote_ip;
  std::string helo;  // the name the client greeted with
  bool tls = false;
};

class Session {
 public:
  virtual ~Session() = default;
  // The mechanisms offered after "AUTH" in the EHLO reply, in order.
  virtual std::vector<std::string> AuthMechanisms() const = 0;
  // The SASL server for an (upper-case) mechanism, or the error text the client gets. An error
  // of code kResourceExhausted, from here or from the SASL exchange, means the connection has
  // used up its failed logins: the client is told 421 4.7.0 and the connection is closed.
  virtual base::Result<std::unique_ptr<SASLServer>> Auth(std::string_view mechanism) = 0;
  // Starts a transaction (MAIL FROM). `from` is the address without angle brackets.
  virtual HookResult Mail(std::string_view from) = 0;
  // Adds one recipient (RCPT TO), the address without angle brackets.
  virtual HookResult Rcpt(std::string_view to) = 0;
  // Begins the transaction's message (DATA, or its first BDAT chunk); the engine feeds the
  // sink as the bytes arrive.
  virtual std::unique_ptr<MessageSink> Data() = 0;
  // Ends the transaction: RSET, a new MAIL, and after every DATA.
  virtual void Reset() = 0;
  // The session ends (QUIT, closed connection, or STARTTLS, which starts a fresh one).
  virtual void Logout() {}
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called at the client's first HELO/EHLO (and the first after STARTTLS). Never fails.
  virtual std::unique_ptr<Session> NewSession(const ConnInfo& conn) = 0;
};

struct Options {
  std::string domain = "localhost";  // greeting and EHLO
  base::Duration read_timeout = std::chrono::seconds(30);
  base::Duration write_timeout = std::chrono::seconds(30);
  size_t max_message_bytes = 26214400;
  size_t max_recipients = 50;
  size_t max_line_length = 2000;  // command lines, CR LF included
  bool allow_insecure_auth = false;
  std::shared_ptr<const net::TLSContext> tls;  // STARTTLS offered when set
  // What the connections hold and the deadlines of a peer that has not logged in (a STARTTLS
  // handshake, a command line, the login) come from this account, which counts what it refused
  // or cut. The Server makes one of its own from the two caps below when it is null; a
  // connection served without one has only the read time-out.
  std::shared_ptr<net::Account> account;
  size_t max_sessions_per_ip = 20;
  size_t max_connections = 1024;
  std::string log_tag = "smtp";
};

// Serves one connection until QUIT, an error or the end of the stream. Exposed for tests.
void ServeConn(net::Conn& conn, const Options& options, Backend& backend);

class Server {
 public:
  Server(Options options, Backend& backend);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` ("host:port"): "listen: <cause>".
  base::Status Listen(std::string_view address);
  // Accepts on a task of its own (net::ProtocolServer::Start).
  base::Status Start();
  // Closes the listener, tells idle sessions that the service is shutting down and lets the
  // others finish until `deadline`; then closes what is left.
  void Shutdown(net::Conn::Deadline deadline);
  // Closes the listener and every connection now.
  void Close();
  // The bound address ("127.0.0.1:587"); empty before Listen.
  std::string addr() const;
  // Connects to the listener within 2 seconds: "smtp health check failed: <cause>".
  base::Status HealthCheck() const;
  // The account of its connections (Options::account, or its own).
  const net::Account& account() const { return *options_.account; }

 private:
  Options options_;
  Backend& backend_;
  // Last, so that it goes first: it waits for the connection threads, which use everything
  // above.
  net::ProtocolServer server_;
};

}  // namespace vt::smtp
