/*
 * Joins a net::Conn to a raw peer descriptor, so a test writes through the connection and reads
 * the plain bytes at the other end.
 */
#include "testing/socket_pair.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vt::testing {

SocketPair::SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");  // the test machine itself is broken
    std::abort();
  }
  conn_ = std::make_unique<net::Conn>(fds[0], "local", "peer");
  peer_ = fds[1];
  timeval tv{5, 0};  // no test hangs on bytes that never come
  ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SocketPair::~SocketPair() { ::close(peer_); }

std::string SocketPair::ReadThrough(std::string_view tail) {
  std::string got;
  char buf[65536];
  // The tail is matched against everything received, so it may arrive split over two reads. An
  // empty tail returns at once without reading.
  while (!got.ends_with(tail)) {
    const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool SocketPair::Drained() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int queued = 0;
    // On a Unix socket, sent bytes stay in this count until the peer reads them, so zero means
    // drained.
    if (::ioctl(conn_->native_handle(), SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vt::testing
