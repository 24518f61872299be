/*
 * Takes complete readings of the host and its workloads, on request or from a background task, and
 * shares each as a snapshot. Both ways end in CollectLocked, which runs under mu_, fills a new
 * snapshot, stores its samples and replaces the cached one. The thread handle has its own lock, so
 * starting or stopping the task does not wait for a collection just to reach it.
 */
#include "telemetry/service.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/thread.h"
#include "store/telemetry.h"
#include "telemetry/alerts.h"
#include "telemetry/workload.h"

namespace vt::telemetry {
namespace {

constexpr auto kCacheAge = std::chrono::seconds(5);
constexpr auto kPruneEvery = std::chrono::hours(6);

}  // namespace

// Zero, a negative value or no configuration gives 15 seconds; a positive value below 5 is raised
// to 5, so 3 becomes 5.
base::Duration IntervalFor(const config::Config* cfg) {
  int64_t seconds = cfg != nullptr ? cfg->telemetry_interval_seconds : 0;
  if (seconds <= 0) seconds = 15;
  return std::chrono::seconds(std::max<int64_t>(seconds, 5));
}

base::Duration RetentionFor(const config::Config* cfg) {
  int64_t days = cfg != nullptr ? cfg->telemetry_retention_days : 0;
  if (days <= 0) days = 30;
  return std::chrono::seconds(std::max<int64_t>(days, 1) * 86400);
}

Service::Service(ServiceOptions o)
    : store_(o.store),
      cfg_(o.cfg),
      docker_(o.docker),
      object_storage_(o.object_storage),
      clock_(*o.clock),
      host_(o.host != nullptr ? *o.host : RealHost()),
      start_time_(o.start_time.IsZero() ? o.clock->Now() : o.start_time),
      interval_(IntervalFor(o.cfg)),
      retention_(RetentionFor(o.cfg)),
      roots_(TelemetryPaths(o.cfg)) {}

Service::~Service() { Stop(); }

Reading Service::Snapshot(std::stop_token stop) {
  std::shared_ptr<const telemetry::Snapshot> snap;
  {
    base::MutexLock lock(mu_);
    // Checked under the lock, so callers that arrive during a collection wait for it and can then
    // share its result. At exactly 5 seconds the reading counts as too old.
    if (cached_ && clock_.Now() - cached_->collected_at < kCacheAge) {
      snap = cached_;
    } else {
      snap = CollectLocked(stop);
    }
  }
  return {snap, FreshnessAt(snap->collected_at, clock_.Now())};
}

Reading Service::CollectAndRecord(std::stop_token stop) {
  std::shared_ptr<const telemetry::Snapshot> snap;
  {
    base::MutexLock lock(mu_);
    snap = CollectLocked(stop);
  }
  return {snap, FreshnessAt(snap->collected_at, clock_.Now())};
}

std::shared_ptr<const telemetry::Snapshot> Service::CollectLocked(std::stop_token stop) {
  auto s = std::make_shared<telemetry::Snapshot>();
  s->collected_at = clock_.Now();
  s->host.hostname = host_.Hostname();
  // Refers into the snapshot itself, so a note about the failed history write below still reaches
  // readers.
  std::vector<std::string>& notes = s->notes;
  s->process = CollectProcess(host_, start_time_, s->collected_at);
  s->cpu = CollectCPU(host_, last_cpu_, notes);
  s->memory = CollectMemory(host_, s->process.heap_alloc_bytes, notes);
  s->storage = CollectStorage(host_, roots_, notes);
  s->network = CollectNetwork(host_, s->collected_at, network_, notes);
  s->projects = CollectProjects(store_, cfg_, stop, notes);
  // The order matters from here back: memory needs the process's heap figure, the runtime needs
  // the projects, and capacity and alerts need the figures gathered before them.
  s->runtime = CollectRuntime(store_, docker_, stop, s->projects, notes);
  s->object_storage = CollectObjectStorage(object_storage_);
  s->capacity = CapacityFrom(store_, s->memory, s->storage, s->projects, s->runtime);
  s->alerts = BuildAlerts(*s);
  if (store_ != nullptr) {
    auto written = store::RecordTelemetrySamples(*store_, SamplesFromSnapshot(*s));
    if (!written) {
      notes.push_back("telemetry history write failed: " + NoteError(written.error().message()));
    }
  }
  cached_ = s;
  return s;
}

void Service::Start() {
  base::MutexLock lock(task_mu_);
  // Stop moves the handle out, so a stopped service can be started again.
  if (task_.joinable()) return;
  // A failed start is logged and counted; the next Start tries again.
  auto task = base::StartThread("telemetry", [this](std::stop_token stop) { Run(stop); });
  if (task) task_ = std::move(*task);
}

void Service::Stop() {
  std::jthread t;
  {
    base::MutexLock lock(task_mu_);
    // Taken out under the lock but joined after it is released, so the wait does not hold
    // task_mu_. A later Stop finds an empty handle and does nothing.
    t = std::move(task_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Service::Run(std::stop_token stop) {
  CollectAndRecord(stop);
  // Deadlines use the monotonic clock, so a change of the wall time does not shift them; the prune
  // limit uses Now because it is compared with sample timestamps.
  auto next_collect = clock_.Monotonic() + interval_;
  auto next_prune = clock_.Monotonic() + kPruneEvery;
  while (!stop.stop_requested()) {
    if (!clock_.SleepUntil(std::min(next_collect, next_prune), stop)) return;
    const auto now = clock_.Monotonic();
    if (now >= next_prune) {
      // A tick that came due during a long pass is served once; further ones are dropped.
      while (next_prune <= now) next_prune += kPruneEvery;
      if (store_ != nullptr) {
        auto pruned = store::PruneTelemetrySamples(*store_, clock_.Now() - retention_);
        if (!pruned) VT_PANEL_LOG("telemetry retention prune failed: {}", pruned.error().message());
      }
    }
    // With a 10-second interval, a deadline at 10 and a wake-up at 35, the next deadline becomes
    // 40 and one collection runs.
    if (now >= next_collect) {
      while (next_collect <= now) next_collect += interval_;
      CollectAndRecord(stop);
    }
  }
}

}  // namespace vt::telemetry
