// The two probes of a service's health check: an HTTP GET of a path on a local port (healthy on
// a status 200-299 with the whole body read, 5 s for all of it; a redirect is not followed, so
// a 3xx answer fails the probe) and a TCP connect to a local port within 5 s. Stateless and
// thread-safe; a probe error only makes the probe fail.
#pragma once

#include <cstdint>
#include <string>

namespace vt::process {

// The health flag of one run: unhealthy at the start, healthy after a passing check, unhealthy
// again after three failing checks in a row. Not thread-safe (kept under its entry's lock).
struct HealthCounter {
  static constexpr int kUnhealthyAfter = 3;
  bool healthy = false;
  int consecutive_failures = 0;
  // Counts one check; true when it turned the flag from healthy to unhealthy.
  bool Record(bool ok);
};

bool CheckHTTP(int64_t port, const std::string& path);
bool CheckTCP(int64_t port);

}  // namespace vt::process
