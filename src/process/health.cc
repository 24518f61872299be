/*
 * Probes a local service and judges its health: CheckHTTP and CheckTCP each make one attempt
 * against localhost, and HealthCounter turns the sequence of results into a flag that rides out
 * two failures.
 */
#include "process/health.h"

#include <fmt/format.h>

#include <chrono>

#include "http/client.h"
#include "net/addr.h"
#include "net/dial.h"

namespace vt::process {
namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

}  // namespace

bool HealthCounter::Record(bool ok) {
  const bool before = healthy;
  if (ok) {
    consecutive_failures = 0;
    healthy = true;
  } else if (++consecutive_failures >= kUnhealthyAfter) {
    healthy = false;
  }
  // True on the third straight failure after a pass; a fourth finds the flag already down and
  // gives false.
  return before && !healthy;
}

bool CheckHTTP(int64_t port, const std::string& path) {
  const http::ClientReply r = http::Fetch({.url = fmt::format("http://localhost:{}{}", port, path)},
                                          {.timeout = kTimeout, .use_proxy = false});
  return r.ok() && r.status >= 200 && r.status <= 299;
}

bool CheckTCP(int64_t port) {
  // Tested before the cast to int, which could turn 4294967376 (2^32 + 80) into port 80.
  if (port < 1 || port > 65535) return false;
  // Every address of "localhost" is tried in turn, within the one time limit.
  auto conn = net::Dial(net::JoinHostPort("localhost", static_cast<int>(port)),
                        net::Conn::Clock::now() + kTimeout);
  return conn.has_value();
}

}  // namespace vt::process
