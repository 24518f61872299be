/*
 * Binds a listening socket and hands out its connections. Listen resolves the address, takes the
 * first one that binds and pairs the socket with an eventfd. Accept polls both descriptors and
 * lets AcceptNow take the connection; a null from it sends Accept back to its loop. Close sets
 * closed_ before it writes to the eventfd, so a woken Accept finds the flag set and reports the
 * closed error from the top of the loop.
 */
#include "net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/addr.h"

namespace vt::net {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";

// Binds and listens on one resolved address; returns the socket or -errno.
int BindOne(const sockaddr* sa, socklen_t len, bool dual_stack) {
  // Non-blocking, because a peer can vanish between poll and accept4, which would then block with
  // nothing to take.
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    // With 0 the one IPv6 socket takes IPv4 peers too; with 1 it leaves the port free for a
    // separate IPv4 socket.
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

void TuneAccepted(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Seconds: the first probe goes out after 15 s of silence, and unanswered ones are repeated
  // every 15 s.
  const int idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  VT_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  const std::string where = "listen tcp " + std::string(address);
  int fd = -1;
  int last_errno = EADDRNOTAVAIL;
  if (hp.host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(hp.port));
    fd = BindOne(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    // Only a system without IPv6 falls back to IPv4. Another failure, such as a port in use, is
    // reported as it is.
    if (fd == -EAFNOSUPPORT) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(static_cast<uint16_t>(hp.port));
      fd = BindOne(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
    if (fd < 0) last_errno = -fd;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(hp.port);
    const int gai = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
      return base::Unavailable(where + ": lookup " + hp.host + ": " + ::gai_strerror(gai));
    }
    // Stops at the first address that binds. If none does, the error of the last one tried is
    // reported.
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
      bool unspecified = false;
      if (ai->ai_family == AF_INET6) {
        unspecified =
            IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      }
      // Only "::" is opened for both families; a specific IPv6 address stays IPv6 only.
      fd = BindOne(ai->ai_addr, ai->ai_addrlen, unspecified);
      if (fd < 0) last_errno = -fd;
    }
    ::freeaddrinfo(res);
  }
  if (fd < 0) return base::OSError(where + ": bind", "", last_errno);

  // Asked of the kernel after the bind, because for port 0 only the kernel knows the port it
  // picked.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string bound = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return base::OSError(where + ": eventfd", "", e);
  }
  auto hp_bound = SplitHostPort(bound);
  const int port = hp_bound ? hp_bound->port : hp.port;
  return std::unique_ptr<Listener>(new Listener(fd, wake, std::move(bound), port));
}

Listener::~Listener() {
  // Close leaves both descriptors open, so an Accept it wakes still works on valid ones. They are
  // released only here, when no Accept may be running any more.
  Close();
  ::close(fd_);
  ::close(wake_fd_);
}

base::Result<std::unique_ptr<Conn>> Listener::Accept(Conn::Deadline deadline) {
  for (;;) {
    if (closed_.load())
      return base::Error(base::ErrorCode::kUnavailable,
                         "accept " + addr_ + ": " + std::string(kClosedText),
                         base::ErrorReason::kClosed);
    int timeout_ms = -1;
    if (deadline != Conn::kNoDeadline) {
      const auto left = deadline - Conn::Clock::now();
      if (left <= Conn::Clock::duration::zero()) {
        return base::Error(base::ErrorCode::kUnavailable, "accept " + addr_ + ": i/o timeout",
                           base::ErrorReason::kTimeout);
      }
      // Rounded up, so the wait never ends before the deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // Nothing reads the eventfd, so once Close has written to it, it stays readable and later
    // polls return at once.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(p, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OSError("accept " + addr_ + ": poll", "", errno);
    }
    if (p[1].revents != 0 || closed_.load()) continue;
    VT_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, AcceptNow());
    // Null means the peer was gone again or the listener was closed; the loop finds out which.
    if (conn != nullptr) return conn;
  }
}

base::Result<std::unique_ptr<Conn>> Listener::AcceptNow() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int cfd =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      const int e = errno;
      switch (e) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          // The failure concerns one connection or an interrupted call, so the next one waiting is
          // tried.
          continue;
        case EAGAIN:
          return std::unique_ptr<Conn>();
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // The connection can still be queued, in which case poll would report it again at once;
          // hence the separate code that tells the caller to back off.
          return base::ResourceExhausted("accept " + addr_ + ": " + std::strerror(e));
        default:
          // After the shutdown in Close, accept4 fails on the socket; that is the expected end and
          // not a system error.
          if (closed_.load()) return std::unique_ptr<Conn>();
          return base::OSError("accept " + addr_, "", e);
      }
    }
    TuneAccepted(cfd);
    std::string remote = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(cfd, reinterpret_cast<sockaddr*>(&local), &llen);
    return std::make_unique<Conn>(cfd, FormatSockaddr(reinterpret_cast<sockaddr*>(&local)),
                                  std::move(remote));
  }
}

void Listener::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  // Only the first call gets past this, so the shutdown and the wake-up happen once.
  if (closed_.exchange(true)) return;
  // Leaving the listening state makes the kernel refuse new peers now, not at close(2).
  ::shutdown(fd_, SHUT_RDWR);
  // An eventfd takes an 8-byte integer, and a non-zero count makes it readable.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace vt::net
