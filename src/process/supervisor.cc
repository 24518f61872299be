/*
 * Keeps the set of supervised services and answers start, stop, restart, status and log requests
 * for them. StartService validates a service, enters it in services_ and hands its run to a
 * detached task; StopService takes the entry out, signals its group and waits for that run to
 * finish. The maps are guarded by mu_ and the changing state of an entry by its own mutex, and
 * slow work such as waiting or reading /proc is done without mu_. Detached tasks use the
 * Supervisor itself, so they are counted and the destructor waits for the count to reach zero.
 */
#include "process/supervisor.h"

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "process/cgroup.h"
#include "process/environment.h"
#include "process/health.h"
#include "process/spawn.h"
#include "process/supervisor_entry.h"
#include "process/working_dir.h"
#include "text/validation.h"

namespace vt::process {
namespace {

using std::chrono::seconds;

// The time between SIGTERM and SIGKILL. With kStopWait a stop takes up to about 2 + 15 = 17
// seconds, which fits in the 20 the destructor gives StopAll.
constexpr base::Duration kStopGrace = seconds(2);
constexpr auto kStopWait = seconds(15);
// How long the leftovers of a previous run may take to go at start-up.
constexpr base::Duration kLeftoverWait = seconds(5);

}  // namespace

Supervisor::Supervisor(const base::Clock& clock) : Supervisor(clock, Options{}) {}

// The ledger is built from options_, as the parameter has been moved from by then; options_ must
// therefore be initialised before ledger_.
Supervisor::Supervisor(const base::Clock& clock, Options options)
    : clock_(clock),
      options_(std::move(options)),
      ledger_(options_.groups_file, options_.proc_dir) {
  if (const int ended = ledger_.EndLeftovers(clock_, kLeftoverWait); ended > 0) {
    base::Logf("[services] ended {} process group(s) left running by a previous run", ended);
  }
}

std::vector<std::string> Supervisor::WorkingRoots() const {
  return options_.working_roots ? options_.working_roots() : std::vector<std::string>{};
}

// Entries still in the map after StopAll are killed at once with no grace. The last wait has no
// time limit: a task that outlived the object would use freed members.
Supervisor::~Supervisor() {
  StopAll(seconds(20));
  std::vector<std::shared_ptr<Entry>> left;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, e] : services_) left.push_back(e);
    services_.clear();
  }
  for (auto& e : left) {
    e->SignalGroup(SIGKILL);
    e->cancel.request_stop();
  }
  base::MutexLock lock(tasks_mu_);
  tasks_cv_.wait(lock.native(), [this]() VT_REQUIRES(tasks_mu_) { return tasks_ == 0; });
}

void Supervisor::Detach(std::function<void()> task) {
  {
    // Counted before the thread starts, so the destructor cannot see zero while a task is about to
    // begin.
    base::MutexLock lock(tasks_mu_);
    ++tasks_;
  }
  auto started = base::StartDetached("supervisor task", [this, task = std::move(task)] {
    task();
    base::MutexLock lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();  // under the lock: the destructor cannot finish before this
  });
  if (!started) {
    // Nothing runs it: the count goes back, and the failure was logged and counted.
    base::MutexLock lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  }
}

// Resolves the directory for the identity the owner's services run as, and keeps only whether that
// worked.
base::Status Supervisor::CheckWorkingDir(const std::string& working_dir,
                                         std::string_view owner) const {
  VT_ASSIGN_OR_RETURN(workload::Account account, workload::AccountFor(options_.accounts, owner));
  if (auto placed = PlaceService(working_dir, WorkingRoots(), workload::ChildIdentity(account));
      !placed) {
    return base::Wrap(placed.error(), "invalid working directory");
  }
  return {};
}

// Joins the service's own CPU and memory limits with the process bound from the options and the
// account's tenant.
Limits Supervisor::LimitsOf(const Service& svc, const workload::Account& account) const {
  return Limits{.cpu_limit = svc.cpu_limit,
                .memory_limit_mb = svc.memory_limit_mb,
                .max_processes = options_.max_processes,
                .tenant = account.tenant};
}

base::Status Supervisor::CheckLimits(const Service& svc) const {
  // Only what the service itself sets is checked; the process bound and tenant that LimitsOf adds
  // stay at their defaults.
  const Limits configured{.cpu_limit = svc.cpu_limit, .memory_limit_mb = svc.memory_limit_mb};
  if (base::Status st = Cgroups(options_.cgroup_base).Check(configured); !st) {
    return base::Wrap(st.error(), "resource limits cannot be applied");
  }
  return {};
}

// All checks come before the map is touched, so a refused service leaves no entry and no log ring
// behind.
base::Status Supervisor::StartService(const Service& svc) {
  if (base::Status st = text::ValidateServiceCommand(svc.command); !st) {
    return base::Wrap(st.error(), "invalid service command");
  }
  VT_TRY(CheckWorkingDir(svc.working_dir, svc.owner));
  if (base::Status st = ValidateEnv(svc.env); !st) {
    return base::Wrap(st.error(), "invalid environment");
  }
  VT_TRY(CheckLimits(svc));
  auto entry = std::make_shared<Entry>(svc);
  // An entry that no longer runs is replaced; its task is awaited outside the lock, which every
  // status and log read takes.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Entry> old;
    {
      // The lookup and the insertion share one hold of the lock, so two starts of the same id
      // cannot both insert.
      base::MutexLock lock(mu_);
      auto it = services_.find(svc.id);
      if (it == services_.end()) {
        // The log is there once the start is answered, before the run's task has begun: a
        // reader that comes at once finds it. A restart keeps the ring of the runs before.
        std::shared_ptr<LogRing>& ring = rings_[svc.id];
        if (!ring) ring = LogRing::New();
        entry->ring = ring;  // no other thread sees the entry yet
        services_.emplace(svc.id, entry);
        break;
      }
      old = it->second;
      // Attempts 0 to 7 may each replace an ended entry; the ninth look gives up even if the entry
      // is not running, so rival starts cannot keep this loop going forever.
      if (old->GetStatus() == "running" || attempt >= 8) {
        return base::FailedPrecondition(
            fmt::format("service {} is already running", old->svc.name));
      }
    }
    old->cancel.request_stop();
    old->WaitDone(kStopWait);
    base::MutexLock lock(mu_);
    // Looked up again because the lock was released during the wait: another thread may have
    // removed the entry or put a new one in its place, and that one must stay.
    auto it = services_.find(svc.id);
    if (it != services_.end() && it->second == old) services_.erase(it);
  }
  // The task shares ownership of the entry, which therefore survives its removal from the map by
  // StopService.
  Detach([this, entry] { Run(entry); });
  return {};
}

base::Status Supervisor::StopService(std::string_view id) {
  std::shared_ptr<Entry> entry;
  {
    base::MutexLock lock(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) return base::NotFound(fmt::format("service {} not found", id));
    entry = it->second;
    // Removed before the wait, so a second stop of the same id gets NotFound. A stop that times
    // out does not put the entry back.
    services_.erase(it);
  }
  entry->SetStatus("stopping");
  if (entry->SignalGroup(SIGTERM)) {
    // The empty stop token cannot be triggered, so the sleep is not cut short by a stop request.
    // It is skipped, with the SIGKILL, when SignalGroup returns false.
    clock_.SleepUntil(clock_.Monotonic() + kStopGrace, std::stop_token());
    entry->SignalGroup(SIGKILL);
  }
  entry->cancel.request_stop();
  if (!entry->WaitDone(kStopWait)) {
    return base::Unavailable(
        fmt::format("service {} did not stop within timeout", entry->svc.name));
  }
  return {};
}

base::Status Supervisor::RestartService(std::string_view id) {
  std::optional<Service> copy;
  {
    base::MutexLock lock(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) return base::NotFound(fmt::format("service {} not found", id));
    // Copied because StopService drops the entry from the map. If the stop fails, nothing is
    // started again.
    copy = it->second->svc;
  }
  if (base::Status st = StopService(id); !st) return base::Wrap(st.error(), "stop before restart");
  return StartService(*copy);
}

Status Supervisor::Snapshot(Entry& e) const {
  {
    std::lock_guard lock(e.mu);
    // An entry that is not running keeps the figures of its last sample.
    if (e.pid > 0 && e.status == "running") RefreshResources(e);
  }
  std::lock_guard lock(e.mu);
  // 100 percent is one fully used core, so 150 means more than one core is at work and sets
  // multicore.
  Status s{.id = e.svc.id,
           .name = e.svc.name,
           .type = e.svc.type,
           .status = e.status,
           .pid = e.pid,
           .port = e.svc.port,
           .healthy = e.health.healthy,
           .restarts = e.restarts,
           .cpu_percent = e.cpu_percent,
           .mem_mb = e.mem_mb,
           .error = e.last_err,
           .multicore = e.cpu_percent > 100};
  if (e.started_at) {
    s.uptime = std::chrono::duration_cast<seconds>(clock_.Monotonic() - *e.started_at).count();
  }
  return s;
}

// Runs under e.mu.
void Supervisor::RefreshResources(Entry& e) const {
  // The process may end at any moment, so a file that cannot be read or parsed leaves the earlier
  // figures as they are.
  const std::string dir = fmt::format("{}/{}", options_.proc_dir, e.pid);
  if (auto statm = base::ReadFile(dir + "/statm")) {
    if (auto mb = ParseStatmMB(*statm, sysconf(_SC_PAGESIZE))) e.mem_mb = *mb;
  }
  auto stat = base::ReadFile(dir + "/stat");
  if (!stat) return;
  const std::optional<int64_t> cpu = ParseStatCPUNanos(*stat);
  if (!cpu) return;
  const base::Clock::MonoTime now = clock_.Monotonic();
  // A percentage needs an earlier sample with some CPU time; until then only the sample is stored.
  // Each later one covers the time since the previous refresh, so its span depends on how often
  // status is asked for.
  if (e.cpu_last && e.cpu_time > 0 && now > *e.cpu_last) {
    const double elapsed = static_cast<double>((now - *e.cpu_last).count());
    // Both sides must be in nanoseconds: 1.5e9 of CPU time over 1e9 elapsed gives 150. A reading
    // below the previous one counts as 0 instead of going negative.
    e.cpu_percent = static_cast<double>(std::max<int64_t>(*cpu - e.cpu_time, 0)) / elapsed * 100;
  }
  e.cpu_time = *cpu;
  e.cpu_last = now;
}

base::Result<Status> Supervisor::GetStatus(std::string_view id) const {
  std::shared_ptr<Entry> entry;
  {
    base::MutexLock lock(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) return base::NotFound(fmt::format("service {} not found", id));
    // The shared pointer keeps the entry alive if it is stopped meanwhile, and lets Snapshot read
    // /proc without holding mu_.
    entry = it->second;
  }
  return Snapshot(*entry);
}

std::vector<Status> Supervisor::ListStatus() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, e] : services_) entries.push_back(e);
  }
  std::vector<Status> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(Snapshot(*e));
  return out;
}

// Stops the services side by side, one task each, so the total time is near that of the slowest
// stop and not the sum.
std::vector<std::string> Supervisor::StopAll(base::Duration timeout) {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, e] : services_) ids.push_back(id);
  }
  if (ids.empty()) return {};
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    std::vector<std::string> failed;
  };
  // Owned jointly with the tasks, since this call may time out and return while some of them have
  // yet to record their result.
  auto shared = std::make_shared<Shared>();
  shared->left = ids.size();
  for (const std::string& id : ids) {
    Detach([this, shared, id] {
      const base::Status st = StopService(id);
      std::lock_guard lock(shared->mu);
      if (!st) shared->failed.push_back(id);
      --shared->left;
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, timeout, [&] { return shared->left == 0; });
  // After a timeout this holds the failures recorded so far; stops still in progress are not
  // listed.
  return shared->failed;
}

base::Result<std::shared_ptr<LogRing>> Supervisor::ServiceLogRing(std::string_view id) const {
  // Looks in rings_ and not services_: StopService leaves the ring in place, so the log can still
  // be read after the service has stopped.
  base::MutexLock lock(mu_);
  auto it = rings_.find(id);
  if (it == rings_.end()) return base::NotFound(fmt::format("service {} not found", id));
  return it->second;
}

}  // namespace vt::process
