// The node's own Prometheus collectors: the fourteen families served on /metrics, in their
// fixed order, with the operations that set them, beside the process figures read from /proc.
// Collectors is a plain object so tests can build their own; the node uses the one process-wide
// instance behind the free functions below (Init at the start of server construction, the
// Docker layer's container list calling SetContainerHealth and SetContainerCount). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"
#include "metrics/registry.h"
#include "net/account.h"

namespace vt::metrics {

class Collectors {
 public:
  // Creates the families; nothing is exported before Init.
  Collectors();
  Collectors(const Collectors&) = delete;
  Collectors& operator=(const Collectors&) = delete;

  // Registers the families and the process figures and records `clock`'s time as the start
  // time. Only the first call does anything; `clock` must outlive this object.
  void Init(const base::Clock& clock);
  bool initialized() const { return clock_.load() != nullptr; }
  // The zero time before Init.
  base::Time start_time() const;

  // docker_container_health{container,image}: 1 for "healthy", -1 for "none", else 0.
  void SetContainerHealth(std::string_view container, std::string_view image,
                          std::string_view health);
  // docker_containers_total{status}.
  void SetContainerCount(std::string_view status, int64_t count);
  // uptime_seconds: the seconds since Init; does nothing before Init.
  void UpdateUptime();
  // active_connections is read from `count` at each scrape (0 while none is set). Null clears
  // it; once the call that clears it has returned, `count` is never called again.
  void SetConnectionCount(std::function<size_t()> count);
  // What the servers' accounts refused or cut, by server name, read from `source` at each
  // scrape: net_refused_total{server,what}, net_reclaimed_connections_total{server} and
  // net_expired_total{server,unit}. Null clears it, as for SetConnectionCount.
  using AccountSource = std::function<std::vector<std::pair<std::string, net::AccountCounters>>()>;
  void SetAccounts(AccountSource source);

  // The text served on /metrics; uptime is brought up to date first. Empty before Init.
  std::string Scrape();

  // The families by name, for the parts that count events (and for tests).
  Family* Find(std::string_view name) const { return registry_.Find(name); }

 private:
  Registry registry_;
  Family* container_health_ = nullptr;
  Family* containers_total_ = nullptr;
  Family* uptime_ = nullptr;
  Family* active_connections_ = nullptr;
  base::Mutex count_mu_;
  std::function<size_t()> connection_count_ VT_GUARDED_BY(count_mu_);
  AccountSource accounts_ VT_GUARDED_BY(count_mu_);
  std::once_flag once_;
  std::atomic<const base::Clock*> clock_{nullptr};
  base::Time start_;  // Written once inside once_, before clock_ is published.
};

// The process-wide collectors of the node.
Collectors& Default();

// The operations on Default().
void Init(const base::Clock& clock = base::RealClock::Get());
void SetContainerHealth(std::string_view container, std::string_view image,
                        std::string_view health);
void SetContainerCount(std::string_view status, int64_t count);
void SetConnectionCount(std::function<size_t()> count);
void SetAccounts(Collectors::AccountSource source);

// Appends the account families for `accounts` (by server name) in the text format.
void WriteAccountFamilies(
    std::string& out, const std::vector<std::pair<std::string, net::AccountCounters>>& accounts);

// Appends the process families (CPU seconds, descriptors, memory, start time) read from
// /proc/self; a figure that cannot be read is left out.
void WriteProcessFamilies(std::string& out);

// dropped_errors_total{what}: the errors base::DropError counted; its HELP and TYPE lines always,
// a series for each `what` once one was counted.
void WriteDroppedErrors(std::string& out);
// broken_invariants_total{what}: the invariants found broken (base/invariant.h), in release builds,
// which go on past them; HELP and TYPE always.
void WriteBrokenInvariants(std::string& out);
// undelivered_replies_total{what}: replies and refusals their peers did not take (net/writer.h);
// HELP and TYPE always.
void WriteUndeliveredReplies(std::string& out);

}  // namespace vt::metrics
