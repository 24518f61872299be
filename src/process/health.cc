#include "process/health.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "http/client.h"

namespace vt::process {
namespace {

constexpr long kTimeoutMillis = 5000;

// One connect attempt to `ai` that gives up at `deadline`.
bool ConnectBefore(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    if (left.count() > 0 && poll(&pfd, 1, static_cast<int>(left.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool HealthCounter::Record(bool ok) {
  const bool before = healthy;
  if (ok) {
    consecutive_failures = 0;
    healthy = true;
  } else if (++consecutive_failures >= kUnhealthyAfter) {
    healthy = false;
  }
  return before && !healthy;
}

bool CheckHTTP(int64_t port, const std::string& path) {
  const http::ClientReply r =
      http::Fetch({.url = fmt::format("http://localhost:{}{}", port, path)},
                  {.timeout = std::chrono::milliseconds(kTimeoutMillis), .use_proxy = false});
  return r.ok() && r.status >= 200 && r.status <= 299;
}

bool CheckTCP(int64_t port) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) {
    ok = ConnectBefore(ai, deadline);
  }
  freeaddrinfo(list);
  return ok;
}

}  // namespace vt::process
