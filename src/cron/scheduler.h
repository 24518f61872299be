// Scheduler: runs the active cron jobs of the store on their schedules. Once a second it reads
// the active jobs, publishes each job's next run and queues every job whose schedule matches the
// current minute, at most once per matching minute; at most `slots` scheduled runs execute at
// once, shared among the jobs' owners by base::MayTakeShare, so that one owner's long runs leave
// room for another's. A queued run holds no thread (only a running one does), waits at most once
// per job, is dropped when its job is deleted or deactivated, and a job whose previous run still
// goes or waits is not queued again. Runs are recorded in the job's row, kept in memory as the
// job's last output and written to its output log. Manual runs (RunNow) use the same path
// outside the slots. The store and the clock must outlive the scheduler. All methods are
// thread-safe; the destructor stops the tick task and waits for started runs, which Stop has
// killed.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fair_share.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/result.h"
#include "base/time.h"
#include "cron/runner.h"
#include "store/cron.h"
#include "store/store.h"

namespace vt::cron {

inline constexpr int kScheduledRunSlots = 10;

// The directory of the job output logs for the configured log directory: "<log dir>/cron", or
// "/var/log/morvek/cron" when none is configured.
std::string CronLogDir(std::string_view log_dir);

class Scheduler {
 public:
  Scheduler(store::Querier& store, std::string log_dir, Runner runner, const base::Clock& clock,
            int slots = kScheduledRunSlots);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Records the runs that the node's previous end interrupted, loads every job's last output
  // from its log, computes the next runs of the active jobs and starts the tick task (first
  // tick one second later). Once only.
  void Start();
  // Ends the tick task and waits for it; the shells of scheduled runs still going are killed
  // (their runs end with exit code -1) and the queued runs dropped. Manual runs are not
  // affected.
  void Stop();

  // Runs `job` now, active or not, outside the slots; `cancelled` ends it early. The run is
  // recorded, kept as last output and logged unless Run fails (then nothing is recorded).
  base::Result<RunResult> RunNow(const store::CronJob& job, const CancelFn& cancelled);

  std::string LastOutput(std::string_view id) const;
  // How long the job's latest run since start-up took; nothing before its first one.
  std::optional<base::Duration> LastDuration(std::string_view id) const;
  std::optional<base::Time> NextRun(std::string_view id) const;
  std::map<std::string, base::Time> AllNextRuns() const;

  // One pass of the tick task. Public so that tests drive it with a fake clock.
  void Tick();
  // Blocks until every scheduled run queued so far has ended (or was dropped).
  void WaitForRuns();
  // Queued runs, waiting for a slot.
  size_t queued() const;

 private:
  struct RunTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Queues a due job unless a run of it goes or waits already.
  void Queue(store::CronJob job) VT_EXCLUDES(runs_mu_);
  // Drops the queued runs of jobs that are no longer among `active` (sorted ids).
  void DropInactive(const std::set<std::string, std::less<>>& active) VT_EXCLUDES(runs_mu_);
  // Starts the queued runs whose owners may take a slot, in their order.
  void DispatchLocked() VT_REQUIRES(runs_mu_);
  void ExecuteJob(const store::CronJob& queued);
  void Record(const store::CronJob& job, const RunResult& result);
  // Records the runs that the record of process groups shows a crash cut short: exit code -1
  // and kInterruptedOutput.
  void RecordInterruptedRuns();
  void LoadAllLastOutput();
  void RecomputeNextRuns();
  void PublishNextRun(const store::CronJob& job, base::Time now);

  store::Querier& store_;
  const std::string log_dir_;
  const Runner runner_;
  const base::Clock& clock_;

  mutable base::SharedMutex mu_;
  std::map<std::string, std::string, std::less<>> last_output_ VT_GUARDED_BY(mu_);
  std::map<std::string, base::Time, std::less<>> next_run_ VT_GUARDED_BY(mu_);
  std::map<std::string, base::Duration, std::less<>> last_duration_ VT_GUARDED_BY(mu_);
  // The minute in which the tick last started each job. Written by the tick task only.
  std::map<std::string, base::Time, std::less<>> last_executed_ VT_GUARDED_BY(mu_);

  std::stop_source stop_;  // Ends the scheduled runs and drops the queued ones.
  base::Mutex start_mu_;   // Serialises Start and Stop.
  bool started_ VT_GUARDED_BY(start_mu_) = false;

  // The run slots by the owner of the job that holds each.
  base::SharePool slots_;

  mutable base::Mutex runs_mu_;
  std::condition_variable_any runs_cv_;  // a run ended or the queue changed
  std::deque<store::CronJob> queued_ VT_GUARDED_BY(runs_mu_);
  std::set<std::string, std::less<>> running_ VT_GUARDED_BY(runs_mu_);  // job ids
  std::vector<RunTask> runs_ VT_GUARDED_BY(runs_mu_);

  // The tick task, every second on clock_. Declared last so that it stops first.
  base::PeriodicTask ticks_;
};

}  // namespace vt::cron
