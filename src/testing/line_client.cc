/*
 * Runs a server function on one end of a socket pair and lets the test talk to it from the other.
 * Fill is the one place that reads the client connection; Line, Closed and Until work on buf_,
 * which keeps bytes that arrived beyond the piece asked for. Each send and fill sets a fresh
 * deadline.
 */
#include "testing/line_client.h"

#include <sys/socket.h>

#include <cstdlib>

namespace vt::testing {
namespace {

constexpr auto kReadWait = std::chrono::seconds(30);

}  // namespace

LineClient::LineClient(std::function<void(net::Conn&)> serve, std::string client_addr,
                       std::string server_addr)
    : serve_(std::move(serve)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  server_ = std::make_unique<net::Conn>(fds[0], server_addr, client_addr);
  client_ = std::make_unique<net::Conn>(fds[1], client_addr, server_addr);
  thread_ = std::thread([this] {
    serve_(*server_);
    server_->Close();
  });
}

LineClient::~LineClient() {
  // Closing the client first ends the server's reads, so `serve` can return and the join can
  // finish.
  client_->Close();
  thread_.join();
}

void LineClient::Send(std::string_view data) {
  client_->SetDeadline(net::Conn::Clock::now() + kReadWait);
  (void)client_->Write(data);
}

bool LineClient::Fill() {
  client_->SetDeadline(net::Conn::Clock::now() + kReadWait);
  char tmp[65536];
  auto n = client_->Read(tmp, sizeof tmp);
  if (!n || *n == 0) return false;
  buf_.append(tmp, *n);
  return true;
}

std::string LineClient::Line() {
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

// When Fill does get bytes they stay in buf_ for the next Line. A timed-out read also counts as
// closed.
bool LineClient::Closed() { return buf_.empty() && !Fill(); }

bool LineClient::StartTLS(const net::TLSContext& ctx) {
  client_->SetDeadline(net::Conn::Clock::now() + kReadWait);
  return client_->StartClientTLS(ctx, "localhost").has_value();
}

std::string LineClient::Reply() {
  std::string out;
  for (;;) {
    std::string line = Line();
    if (line.empty()) return out;
    // For a bare CR LF the search gives npos, and npos + 1 is 0, so the whole line is erased.
    line.erase(line.find_last_not_of("\r\n") + 1);
    if (!out.empty()) out += '\n';
    out += line;
    // A '-' after the three-digit code means more lines follow: "250-SIZE" goes on, "250 OK" ends
    // the reply.
    if (line.size() < 4 || line[3] != '-') return out;
  }
}

std::string LineClient::Command(std::string_view line) {
  Send(std::string(line) + "\r\n");
  return Reply();
}

bool LineClient::SMTPStartTLS(const net::TLSContext& ctx) {
  return Command("STARTTLS").rfind("220 ", 0) == 0 && StartTLS(ctx);
}

std::string LineClient::Until(const std::string& tag) {
  std::string out;
  for (;;) {
    std::string line = Line();
    if (line.empty()) return out;
    out += line;
    if (line.rfind(tag + " ", 0) == 0) return out;
    // A line ending in "{12}" announces 12 raw bytes. They are taken by count, since they may hold
    // line breaks or text that looks like the tagged line.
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

std::string LineClient::Command(const std::string& tag, const std::string& command) {
  Send(tag + " " + command + "\r\n");
  return Until(tag);
}

}  // namespace vt::testing
