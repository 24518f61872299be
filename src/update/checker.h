// The update checker: a background task that fetches the release manifest (a small JSON document)
// at start and then at a fixed interval, compares its version with the node's own and keeps the
// result of the last check in memory. It never downloads or installs anything. The Checker owns
// its task; Stop (or the destructor) ends it and aborts a request in flight. GetStatus may be
// called from any thread; Start and Stop are called by the owner, one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/time.h"
#include "config/config.h"

namespace vt::update {

// The result of the last check.
struct Status {
  std::string current;     // The node's build version; always set.
  std::string latest;      // The manifest's version, trimmed.
  std::string channel;     // The manifest's channel, trimmed.
  bool available = false;  // latest is newer than current.
  std::string checked_at;  // UTC, RFC 3339 with whole seconds.
  std::string error;       // Why the check gave no result.

  friend bool operator==(const Status&, const Status&) = default;
};

// The error a check records when checks are switched off: no request was made.
inline constexpr std::string_view kChecksOffError = "update check disabled";

// -1, 0 or 1 as version a is older than, equal to or newer than b. Versions are dot-separated
// numbers after an optional leading "v"; pre-release and build suffixes ("-beta", "+1") are
// ignored, reading stops at the first part that is no number, and missing parts count as 0.
int CompareVersions(std::string_view a, std::string_view b);

inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultInterval = std::chrono::hours(1);

class Checker {
 public:
  // An empty `url` (after trimming) disables the checks: each records "update check disabled".
  // An interval of zero or less becomes one hour; an empty version becomes "dev". `clock` must
  // outlive the checker; it also times the interval.
  Checker(std::string url, base::Duration interval, std::string current,
          const base::Clock& clock = base::RealClock::Get(),
          base::Duration request_timeout = kRequestTimeout);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the background task: one check at once, then one per interval; checks never overlap.
  // Does nothing when the task runs already.
  void Start();
  // Ends the task and waits for it; a request in flight is aborted.
  void Stop();

  // Runs one check on the calling thread and records its result; `stop` aborts the request.
  void CheckOnce(std::stop_token stop = {});

  Status GetStatus() const;
  const std::string& url() const { return url_; }
  base::Duration interval() const { return interval_; }

 private:
  struct Fetched {
    long status = 0;
    std::string body;
    std::string error;  // Transport failure; empty when a response arrived.
  };
  Fetched Fetch(std::stop_token stop) const;

  const std::string url_;
  const base::Duration interval_;
  const std::string current_;
  const base::Clock& clock_;
  const base::Duration request_timeout_;

  mutable base::SharedMutex mu_;
  Status status_ VT_GUARDED_BY(mu_);

  base::PeriodicTask task_;  // Declared last: stopped before the members it uses go.
};

// The checker the server runs: the configured URL and interval when update checks are enabled,
// else an empty URL and one hour.
std::unique_ptr<Checker> CheckerFromConfig(const config::Config& cfg, std::string version);

}  // namespace vt::update
