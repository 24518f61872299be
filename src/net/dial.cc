/*
 * Opens outbound TCP connections by host and port, trying the resolved addresses one after another
 * until one connects. Dial resolves the name and hands each address to ConnectOne, which starts a
 * non-blocking connect and polls for its outcome. One absolute deadline covers all the attempts,
 * so a slow address uses up the time of those after it. The connected descriptor is then wrapped
 * in a Conn with both of its socket names.
 */
#include "net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "net/addr.h"

namespace vt::net {
namespace {

std::string SocketName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "";
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Connects one socket to `ai` before the deadline; the connected descriptor or an errno value
// (ETIMEDOUT when the deadline passed).
int ConnectOne(const addrinfo* ai, Conn::Deadline deadline, int* fd_out) {
  const int fd =
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errno;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  for (;;) {
    // Worked out afresh each round, so an interrupted poll does not extend the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Conn::Clock::now());
    // Polled at least once, even past the deadline: a connection that was made while this
    // thread waited to run (a busy machine) is not a timeout.
    pollfd p{fd, POLLOUT, 0};
    // The clamp turns a passed deadline into 0, since a negative timeout would make poll wait
    // forever, and keeps a distant one within int.
    const int n =
        ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, int64_t{1} << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The wait may have been clamped or have ended a little early; only a round that began with
      // no whole millisecond left counts as a timeout.
      if (left.count() > 0) continue;
      ::close(fd);
      return ETIMEDOUT;
    }
    // A failed connect makes the socket ready too; SO_ERROR tells the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return err;
    }
    // Turns off Nagle's algorithm, so small writes are not held back for acknowledgements.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *fd_out = fd;
    return 0;
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(std::string_view address, Conn::Deadline deadline) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto hp = SplitHostPort(address);
  if (!hp) return base::InvalidArgument(prefix + hp.error().message());
  if (hp->host.empty()) return base::InvalidArgument(prefix + "missing host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(hp->port);
  const int gai = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    // Without AI_ADDRCONFIG a loopback-only machine still resolves its own addresses.
    hints.ai_flags = 0;
    if (::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &list) != 0) {
      // Reports the first lookup's error, not the retry's.
      return base::Unavailable(prefix + "lookup " + hp->host + ": " + ::gai_strerror(gai));
    }
  }
  // Stands only if the list yields no attempt.
  int last_err = ECONNREFUSED;
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    last_err = ConnectOne(ai, deadline, &fd);
    // A timeout ends the search, while another error, such as a refusal, moves on to the next
    // address.
    if (last_err == 0 || last_err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (last_err == ETIMEDOUT) {
      return base::Error(base::ErrorCode::kUnavailable, prefix + "i/o timeout",
                         base::ErrorReason::kTimeout);
    }
    return base::Unavailable(prefix + std::strerror(last_err));
  }
  return std::make_unique<Conn>(fd, SocketName(fd, false), SocketName(fd, true));
}

}  // namespace vt::net
