// Client: the sending side of one SMTP conversation over an established net::Conn (outbound
// delivery to port 25): greeting, EHLO (HELO when EHLO is refused), STARTTLS, MAIL, RCPT, DATA
// with dot-stuffing, QUIT. Every command waits for its reply within the command time-out. A
// refusal is an error whose text is the server's reply ("550 5.1.1 no such user"); its code is
// FailedPrecondition for 5xx replies and Unavailable otherwise. Used by one thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/line_reader.h"
#include "net/tls.h"

namespace vt::outbound {

class Client {
 public:
  Client(std::unique_ptr<net::Conn> conn, base::Duration command_timeout);

  // Reads the server's greeting (220).
  base::Status Greeting();
  // EHLO, falling back to HELO; remembers the announced extensions.
  base::Status Hello(std::string_view local_name);
  bool HasExtension(std::string_view keyword) const;
  // STARTTLS, then the handshake verifying the certificate for `server_name`, then EHLO again.
  base::Status StartTLS(const net::TLSContext& ctx, std::string_view server_name,
                        std::string_view local_name);
  bool tls() const { return conn_->tls(); }
  base::Status Mail(std::string_view from, std::string_view message);
  base::Status Rcpt(std::string_view to);
  // DATA in three steps, so that the caller can record that the message is about to be handed
  // over: the DATA command (354 expected), the message as DotStuff writes it, then the final
  // "." CR LF and the server's verdict.
  base::Status DataStart();
  base::Status DataWrite(std::string_view message);
  base::Status DataEnd();
  base::Status Quit();
  void Close() { conn_->Close(); }

 private:
  struct Reply {
    int code = 0;
    std::string text;  // the lines joined with " "
  };
  base::Result<Reply> ReadReply();
  base::Status Send(std::string_view data);
  // Sends `line` (without CR LF) and expects a reply of class `want` (2 or 3).
  base::Result<Reply> Command(std::string_view line, int want);

  std::unique_ptr<net::Conn> conn_;
  const base::Duration timeout_;
  net::LineReader in_;
  std::set<std::string, std::less<>> extensions_;
};

// The message as DATA sends it: every line end (CR LF, a bare CR or a bare LF) written as CR LF,
// every line that starts with "." given a second one, and a final CR LF added when it does not
// end with a line end. So no bare line end can reach a peer that would read it as the end of the
// data.
std::string DotStuff(std::string_view message);

}  // namespace vt::outbound
