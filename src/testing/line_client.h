// Test support: one protocol connection over a socket pair. The server side runs `serve` on a
// thread of its own (the caller's server code: an SMTP engine, an IMAP session); the client side
// sends lines and reads lines, SMTP replies or IMAP tagged responses, in the clear or after a
// switch to TLS. Every read waits at most 30 seconds. Used by one test thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/conn.h"
#include "net/tls.h"

namespace vt::testing {

class LineClient {
 public:
  // `client_addr` and `server_addr` are the "ip:port" texts the two ends report.
  LineClient(std::function<void(net::Conn&)> serve, std::string client_addr = "127.0.0.9:40000",
             std::string server_addr = "127.0.0.1:0");
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void Send(std::string_view data);
  // One line with its CR LF; "" when the server closed.
  std::string Line();
  // True when the server has closed the connection and nothing is left unread.
  bool Closed();
  // Upgrades the client side to TLS (the server side must be doing the same).
  bool StartTLS(const net::TLSContext& ctx);

  // SMTP: one whole reply, its lines joined with "\n" without CR LF; "" when the server closed.
  std::string Reply();
  // SMTP: sends a command line and returns its reply.
  std::string Command(std::string_view line);
  // SMTP: STARTTLS, then the TLS handshake.
  bool SMTPStartTLS(const net::TLSContext& ctx);

  // IMAP: everything up to and including the line that begins with `tag` and a blank; literals
  // announced at a line's end are read byte-exact. Stops early when the server closes.
  std::string Until(const std::string& tag);
  // IMAP: sends "<tag> <command>" and returns the whole response.
  std::string Command(const std::string& tag, const std::string& command);

 private:
  bool Fill();

  std::function<void(net::Conn&)> serve_;
  std::unique_ptr<net::Conn> server_;
  std::unique_ptr<net::Conn> client_;
  std::thread thread_;
  std::string buf_;
};

}  // namespace vt::testing
