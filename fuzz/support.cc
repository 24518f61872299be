/*
 * Helpers the fuzz targets share: a way to report a broken property, a splitter for input, and two
 * kinds of loopback peer. Converse runs a server callback on one end of a socket pair while
 * Exchange, on a second thread, feeds the input into the other end and collects the answers.
 * ReplyServer instead plays the server: an acceptor thread starts one thread per connection, and
 * each request gets the reply last given to SetReply. One mutex guards both that reply and the
 * list of connections.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt::fuzz {

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The parts are views into the caller's buffer and must not outlive it. Empty parts are kept:
// "a\n\nb" gives "a", "" and "b", and empty input gives one empty part.
std::vector<std::string_view> SplitParts(std::string_view input, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = input.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  out.push_back(input);
  return out;
}

// Takes over fd and closes it before returning. Reading and writing share one non-blocking loop,
// so full socket buffers in both directions cannot leave the two sides waiting for each other.
std::string Exchange(int fd, std::string_view input, size_t keep) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string written;
  size_t sent = 0;
  bool shut = false;
  char buf[16384];
  for (;;) {
    // Closing only the write side lets the server see the end of input while its remaining answers
    // can still be read.
    if (!shut && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    // POLLOUT is dropped after the shutdown; a socket that stays writable would otherwise make the
    // loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&p, 1, 20000);
    if (ready == 0) Fail("the server neither reads nor ends the connection", "");
    if (ready < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      // Bytes beyond keep are still read, then dropped, so that the server is not blocked writing.
      // With keep 10 and 8 bytes held, a read of 5 adds 2.
      if (n > 0 && written.size() < keep) {
        written.append(buf, std::min<size_t>(n, keep - written.size()));
      }
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += n;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sent = input.size();  // the server closed its side; nothing more can go out
      }
    }
  }
  ::close(fd);
  return written;
}

std::string Converse(std::string_view input, const std::function<void(net::Conn&)>& serve,
                     size_t keep) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    Fail("socketpair", strerror(errno));
  std::string written;
  std::thread client([&, fd = fds[1]] { written = Exchange(fd, input, keep); });
  {
    // This scope ends conn before the join, because Exchange keeps reading until the server's end
    // is closed.
    net::Conn conn(fds[0], "127.0.0.1:10025", "127.0.0.9:40000");
    serve(conn);
  }
  client.join();
  return written;
}

ReplyServer::ReplyServer(std::string unix_path) : unix_path_(std::move(unix_path)) {
  if (unix_path_.empty()) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      Fail("bind", strerror(errno));
    // Bound with port 0, the socket got a free port from the kernel; it is read back here for
    // url().
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  } else {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path_.c_str());
    ::unlink(unix_path_.c_str());
    // A socket file left at the path would make bind fail, hence the unlink first.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      Fail("bind", strerror(errno));
  }
  if (::listen(listen_fd_, 64) != 0) Fail("listen", strerror(errno));
  acceptor_ = std::thread([this] { Accept(); });
}

ReplyServer::~ReplyServer() {
  // The shutdown wakes a blocked accept4, and the descriptor is closed only after the join, so the
  // acceptor never uses a reused number.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void ReplyServer::SetReply(int status, std::string content_type, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  type_ = std::move(content_type);
  body_ = std::move(body);
}

std::string ReplyServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReplyServer::Reply(std::string* out) {
  std::lock_guard lock(mu_);
  *out = "HTTP/1.1 " + std::to_string(status_) + " Reply\r\n";
  if (!type_.empty()) *out += "Content-Type: " + type_ + "\r\n";
  *out += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
  *out += body_;
}

void ReplyServer::Accept() {
  // Connection threads are detached: the fuzz process ends without joining them, and a client
  // keeps only a few connections alive at a time. Their buffers belong to the server, so that
  // the leak check finds them reachable whatever state a thread is in.
  while (!stop_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::list<Client>::iterator client;
    {
      std::lock_guard lock(mu_);
      // List iterators stay valid while other connections come and go, so each thread can hold its
      // own entry and erase it at the end.
      client = clients_.emplace(clients_.end());
      client->fd = fd;
    }
    std::thread([this, client] {
      ServeClient(*client);
      ::close(client->fd);
      std::lock_guard lock(mu_);
      clients_.erase(client);
    }).detach();
  }
}

void ReplyServer::ServeClient(Client& c) {
  char buf[8192];
  for (;;) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) return;
      c.in.append(buf, n);
      continue;
    }
    // The request's body, by its Content-Length (the clients send no chunked bodies).
    size_t body = 0;
    const std::string_view head = std::string_view(c.in).substr(0, end);
    for (const std::string_view key : {"Content-Length:", "content-length:"}) {
      const size_t at = head.find(key);
      if (at != std::string::npos) body = std::strtoul(c.in.c_str() + at + key.size(), nullptr, 10);
    }
    while (c.in.size() < end + 4 + body) {
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) return;
      c.in.append(buf, n);
    }
    // Bytes past this request stay as the start of the next: a 60-byte head with a 5-byte body
    // removes 69.
    c.in.erase(0, end + 4 + body);
    Reply(&c.out);
    if (::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(c.out.size())) {
      return;
    }
  }
}

}  // namespace vt::fuzz
