// The telemetry Service: takes readings of the host and its workloads, keeps the newest one as
// an immutable shared Snapshot, serves it from a 5-second cache and stores selected figures of
// each fresh reading as history. One lock serialises every collection and the previous
// readings; callers receive a shared snapshot that nobody changes afterwards, so encoding it
// happens outside the lock. The collector task (Start/Stop) collects every interval and prunes
// old history every 6 hours. Everything passed in must outlive the Service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "store/store.h"
#include "telemetry/host.h"
#include "telemetry/snapshot.h"
#include "telemetry/sources.h"

namespace vt::telemetry {

// One reader's view of a reading: the shared snapshot and its freshness at the time of the call.
struct Reading {
  std::shared_ptr<const Snapshot> snapshot;
  Freshness freshness;
  base::Json ToJSON() const { return telemetry::ToJSON(*snapshot, freshness); }
};

struct ServiceOptions {
  store::Querier* store = nullptr;                // absent: nothing stored, no projects or counts
  const config::Config* cfg = nullptr;            // absent: defaults, only the root file system
  DockerRuntime* docker = nullptr;                // absent: no container figures
  ObjectStorageHealth* object_storage = nullptr;  // absent: "disabled"
  base::Time start_time;                          // zero: the clock's time at construction
  const base::Clock* clock = &base::RealClock::Get();
  HostReader* host = nullptr;  // null: the live host
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();  // stops the collector task
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The cached reading when it is less than 5 seconds old; otherwise a new collection that
  // stores its samples. `stop` cuts the long steps (directory scans, container list) short.
  Reading Snapshot(std::stop_token stop = {});
  // Always a new collection that stores its samples.
  Reading CollectAndRecord(std::stop_token stop = {});

  // Starts the collector task (once); Stop ends it and waits. The Service stays usable.
  void Start();
  void Stop();

  base::Duration interval() const { return interval_; }
  base::Duration retention() const { return retention_; }

 private:
  std::shared_ptr<const telemetry::Snapshot> CollectLocked(std::stop_token stop) VT_REQUIRES(mu_);
  void Run(std::stop_token stop);

  store::Querier* const store_;
  const config::Config* const cfg_;
  DockerRuntime* const docker_;
  ObjectStorageHealth* const object_storage_;
  const base::Clock& clock_;
  HostReader& host_;
  const base::Time start_time_;
  const base::Duration interval_;
  const base::Duration retention_;
  const std::vector<RootRow> roots_;

  base::Mutex mu_;  // Held for every whole collection.
  std::shared_ptr<const telemetry::Snapshot> cached_ VT_GUARDED_BY(mu_);
  std::optional<CPUTimes> last_cpu_ VT_GUARDED_BY(mu_);
  NetworkState network_ VT_GUARDED_BY(mu_);

  base::Mutex task_mu_;
  std::jthread task_ VT_GUARDED_BY(task_mu_);
};

// The collection interval and retention of a configuration, with their defaults and floors.
base::Duration IntervalFor(const config::Config* cfg);
base::Duration RetentionFor(const config::Config* cfg);

}  // namespace vt::telemetry
