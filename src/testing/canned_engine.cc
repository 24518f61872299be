/*
 * Serves a unix socket from its own thread: it reads to the end of the request headers, then sends
 * the canned reply and closes, or with an empty body keeps reading until the client leaves. The
 * constructor binds and listens before the thread starts, so a client can connect as soon as it
 * returns.
 */
#include "testing/canned_engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace vt::testing {

CannedEngine::CannedEngine(std::string body, int status) : body_(std::move(body)), status_(status) {
  path_ = dir_.Join("engine.sock");
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    std::perror("canned engine: bind or listen");
  }
  thread_ = std::thread([this] { Serve(); });
}

CannedEngine::~CannedEngine() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void CannedEngine::Serve() {
  for (;;) {
    const int c = ::accept(fd_, nullptr, nullptr);
    // Shutting down the listening socket in the destructor makes accept fail, which ends this
    // thread and lets the join return.
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    if (body_.empty()) {
      while (::read(c, buf, sizeof buf) > 0) {
      }
    } else {
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                " Canned\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body_.size()) + "\r\n\r\n" + body_;
      // A client that gave up has closed its end: the reply is dropped, never a SIGPIPE.
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

}  // namespace vt::testing
