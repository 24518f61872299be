// Test support only (included by *_test.cc): one IMAP session over a socket pair, served by
// ServeSession on its own thread, and a client side that sends lines and reads whole responses
// (literals included) up to the tagged line.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "imap/session.h"
#include "net/conn.h"

namespace vt::imap::testing {

class Connection {
 public:
  Connection(Backend& backend, SessionOptions options, std::string ip = "127.0.0.9")
      : options_(options) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server_ = std::make_unique<net::Conn>(fds[0], "127.0.0.1:993", ip + ":40000");
    client_ = std::make_unique<net::Conn>(fds[1], ip + ":40000", "127.0.0.1:993");
    thread_ = std::thread([this, &backend, ip] {
      ServeSession(*server_, backend, options_, ip);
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

  // One line with its CR LF; "" when the server closed.
  std::string Line() {
    for (;;) {
      const size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return line;
      }
      if (!Fill()) return "";
    }
  }

  // Everything up to and including the line that begins with `tag` and a blank; literals
  // announced at a line's end are read byte-exact. Stops early when the server closes.
  std::string Until(const std::string& tag) {
    std::string out;
    for (;;) {
      std::string line = Line();
      if (line.empty()) return out;
      out += line;
      if (line.rfind(tag + " ", 0) == 0) return out;
      if (line.size() >= 4 && line.compare(line.size() - 3, 3, "}\r\n") == 0) {
        const size_t open = line.rfind('{');
        const size_t n = std::strtoul(line.c_str() + open + 1, nullptr, 10);
        while (buf_.size() < n) {
          if (!Fill()) return out;
        }
        out += buf_.substr(0, n);
        buf_.erase(0, n);
      }
    }
  }

  // Sends "<tag> <command>" and returns the whole response.
  std::string Command(const std::string& tag, const std::string& command) {
    Send(tag + " " + command + "\r\n");
    return Until(tag);
  }

  bool Closed() {
    if (!buf_.empty()) return false;
    return !Fill();
  }

 private:
  bool Fill() {
    client_->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
    char tmp[65536];
    auto n = client_->Read(tmp, sizeof tmp);
    if (!n || *n == 0) return false;
    buf_.append(tmp, *n);
    return true;
  }

  SessionOptions options_;
  std::unique_ptr<net::Conn> server_;
  std::unique_ptr<net::Conn> client_;
  std::thread thread_;
  std::string buf_;
};

}  // namespace vt::imap::testing
