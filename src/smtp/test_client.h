// Test support only (included by *_test.cc): one SMTP connection over a socket pair, the server
// side served by ServeConn on its own thread, the client side driven line by line, in the clear
// or after STARTTLS with a client TLS context.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "net/conn.h"
#include "net/tls.h"
#include "smtp/engine.h"

namespace vt::smtp::testing {

class Connection {
 public:
  Connection(const Options& options, Backend& backend) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server_ = std::make_unique<net::Conn>(fds[0], "127.0.0.1:587", "127.0.0.9:40000");
    client_ = std::make_unique<net::Conn>(fds[1], "127.0.0.9:40000", "127.0.0.1:587");
    thread_ = std::thread([this, &options, &backend] {
      ServeConn(*server_, options, backend);
      server_->Close();
    });
  }
  ~Connection() {
    client_->Close();
    thread_.join();
  }

  void Send(std::string_view data) {
    client_->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
    (void)client_->Write(data);
  }

  // One whole reply, its lines joined with "\n" (without CR LF); "" when the server closed.
  std::string Reply() {
    std::string out;
    for (;;) {
      std::string line = Line();
      if (line.empty()) return out;
      if (!out.empty()) out += '\n';
      out += line;
      if (line.size() < 4 || line[3] != '-') return out;
    }
  }

  // Sends a command line and returns its reply.
  std::string Command(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Reply();
  }

  bool StartTLS(const net::TLSContext& ctx) {
    if (Command("STARTTLS").rfind("220 ", 0) != 0) return false;
    client_->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
    return client_->StartClientTLS(ctx, "localhost").has_value();
  }

  // True when the server has closed the connection (after its last reply).
  bool Closed() {
    client_->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
    char c;
    auto n = client_->Read(&c, 1);
    return !n || *n == 0;
  }

 private:
  std::string Line() {
    for (;;) {
      const size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf > 0 && buf_[lf - 1] == '\r' ? lf - 1 : lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      client_->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
      char tmp[4096];
      auto n = client_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) return "";
      buf_.append(tmp, *n);
    }
  }

  std::unique_ptr<net::Conn> server_;
  std::unique_ptr<net::Conn> client_;
  std::thread thread_;
  std::string buf_;
};

}  // namespace vt::smtp::testing
