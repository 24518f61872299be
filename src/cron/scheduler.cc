/*
 * Turns the store's active jobs into threads that run their commands. Data flows from Tick through
 * Queue into queued_, from there DispatchLocked starts threads that call ExecuteJob, and Record
 * spreads a finished run's result to the row, the in-memory maps and the log file. Two locks
 * divide the state: mu_ guards the maps that readers ask for, runs_mu_ guards the queue, the
 * running ids, the slots and the threads. A run that ends dispatches the next ones itself, so a
 * waiting run needs no tick to start. Shutdown needs Stop before WaitForRuns.
 */
#include "cron/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/dropped.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "cron/expression.h"

namespace vt::cron {
namespace {

// Far shorter than the minute that schedules are matched against, so a tick that comes some
// seconds late still falls into the due minute. last_executed_ keeps the many ticks of one minute
// from starting a job again.
constexpr auto kTickPeriod = std::chrono::seconds(1);

}  // namespace

std::string CronLogDir(std::string_view log_dir) {
  if (log_dir.empty()) return "/var/log/morvek/cron";
  return std::string(log_dir) + "/cron";
}

// `slots` is raised to at least 1 before the cast, since a negative int would become a huge
// size_t.
Scheduler::Scheduler(store::Querier& store, std::string log_dir, Runner runner,
                     const base::Clock& clock, int slots)
    : store_(store),
      log_dir_(std::move(log_dir)),
      runner_(std::move(runner)),
      clock_(clock),
      slots_(static_cast<size_t>(std::max(slots, 1))),
      // A tick that takes longer than the period is not made up for.
      ticks_("[cron] scheduler", clock, kTickPeriod, base::PeriodicTask::FirstRun::kAfterInterval,
             [this](std::stop_token) { Tick(); }) {}

// Stop has to come first: it empties the queue and ends the runs still going, otherwise the wait
// would last until every queued job had found a slot and finished.
Scheduler::~Scheduler() {
  Stop();
  WaitForRuns();
}

// Does nothing on a second call or after Stop. The tick task starts last, so it queues nothing
// while the earlier steps still work.
void Scheduler::Start() {
  base::MutexLock lock(start_mu_);
  if (started_ || stop_.stop_requested()) return;
  started_ = true;
  RecordInterruptedRuns();
  LoadAllLastOutput();
  RecomputeNextRuns();
  ticks_.Start();
}

void Scheduler::Stop() {
  base::MutexLock lock(start_mu_);
  stop_.request_stop();
  {
    // The queued runs never started: nothing of them is recorded.
    base::MutexLock runs(runs_mu_);
    queued_.clear();
  }
  // WaitForRuns also waits for an empty queue, so clearing it must wake the waiters.
  runs_cv_.notify_all();
  ticks_.Stop();
}

void Scheduler::Tick() {
  auto jobs = store::ListActiveCronJobs(store_);
  // Returning here keeps the queue: going on with an empty set of active ids would make
  // DropInactive discard every waiting run.
  if (!jobs) {
    base::Logf("[cron] failed to list active jobs: {}", jobs.error().message());
    return;
  }
  std::set<std::string, std::less<>> active;
  for (const store::CronJob& job : *jobs) active.insert(job.id);
  DropInactive(active);
  const base::Time now = clock_.Now();
  for (store::CronJob& job : *jobs) {
    PublishNextRun(job, now);
    // Tested whether or not a next run was found: a job whose runs lie more than two years
    // apart still starts at its matching minute.
    const std::optional<base::Time> minute = MatchingRunAt(job, now);
    if (!minute) continue;
    {
      base::ReaderLock lock(mu_);
      auto it = last_executed_.find(job.id);
      // Minutes are compared as instants. Ticks at 10:00:05 and 10:00:25 both yield 10:00, so the
      // second is passed over, while 02:30+02:00 and 02:30+01:00 differ and the job starts in
      // both.
      if (it != last_executed_.end() && it->second == *minute) continue;
    }
    {
      base::WriterLock lock(mu_);
      // Marked before Queue decides, so a run skipped there is not tried again in the same minute:
      // a job found still going at 10:01:00 gets its next chance at 10:02.
      last_executed_[job.id] = *minute;
    }
    Queue(std::move(job));
  }
}

void Scheduler::Queue(store::CronJob job) {
  base::MutexLock lock(runs_mu_);
  // Tested under runs_mu_, which Stop takes after requesting the stop: a tick in progress either
  // queues before Stop clears the queue or sees the request here.
  if (stop_.stop_requested()) return;
  const bool waits = std::any_of(queued_.begin(), queued_.end(),
                                 [&job](const store::CronJob& q) { return q.id == job.id; });
  if (waits || running_.contains(job.id)) {
    // One run of a job at a time, and at most one more waiting: runs that outlast their
    // schedule's period do not pile up.
    base::Logf("[cron] job {} (id={}) skipped: its previous run {}", base::Quote(job.name), job.id,
               waits ? "still waits for a slot" : "is still going");
    return;
  }
  queued_.push_back(std::move(job));
  DispatchLocked();
}

void Scheduler::DropInactive(const std::set<std::string, std::less<>>& active) {
  base::MutexLock lock(runs_mu_);
  const size_t before = queued_.size();
  std::erase_if(queued_, [&](const store::CronJob& q) {
    if (active.contains(q.id)) return false;
    base::Logf("[cron] queued run of job {} (id={}) dropped: the job was deleted or deactivated",
               base::Quote(q.name), q.id);
    return true;
  });
  if (queued_.size() != before) runs_cv_.notify_all();
}

// Called by Queue and by each run's thread as it ends. That thread cannot join itself here,
// because its own `done` is still false until it has left this function and released the lock.
void Scheduler::DispatchLocked() {
  // Reap the runs that have ended.
  std::erase_if(runs_, [](RunTask& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  for (auto it = queued_.begin(); it != queued_.end() && !stop_.stop_requested();) {
    // An owner at its share is passed over, not waited for. With four slots and three held by
    // operator-a, its fourth job stays queued while a later job of operator-b starts. A slot taken
    // here must be released on both paths below.
    if (!slots_.TryTake(it->owner_id)) {
      ++it;
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    store::CronJob job = std::move(*it);
    it = queued_.erase(it);
    // Copied because the job itself moves into the thread's lambda, while the id and owner are
    // still needed after that.
    const std::string id = job.id, owner = job.owner_id;
    auto t = base::StartThread("cron run", [this, job = std::move(job), done] {
      ExecuteJob(job);
      {
        base::MutexLock lock(runs_mu_);
        // Erasing the id, releasing the slot and dispatching happen under one lock, so WaitForRuns
        // cannot wake between them and take a queue about to be served for finished work.
        running_.erase(job.id);
        slots_.Release(job.owner_id);
        DispatchLocked();
      }
      runs_cv_.notify_all();
      // Last step of the thread: whoever sees true may join at once, as the thread needs no lock
      // or member any more.
      done->store(true);
    });
    if (!t) {
      // The minute is marked as run; the job runs again at its next time.
      base::Logf("[cron] job {} not started: {}", id, t.error().message());
      slots_.Release(owner);
      continue;
    }
    // The new thread may already have finished its job, but it needs runs_mu_, held here, to erase
    // the id, so the insert always precedes the erase.
    running_.insert(id);
    runs_.push_back({std::move(*t), std::move(done)});
  }
}

void Scheduler::WaitForRuns() {
  std::vector<RunTask> runs;
  {
    base::MutexLock lock(runs_mu_);
    // Runs queued during the wait prolong it. An empty running_ does not mean the threads have
    // returned, hence the joins below.
    runs_cv_.wait(lock.native(),
                  [this]() VT_REQUIRES(runs_mu_) { return running_.empty() && queued_.empty(); });
    runs.swap(runs_);
  }
  for (RunTask& r : runs) r.thread.join();
}

size_t Scheduler::queued() const {
  base::MutexLock lock(runs_mu_);
  return queued_.size();
}

void Scheduler::ExecuteJob(const store::CronJob& queued) {
  // The row as it is now: a job changed while its run waited runs its current command, and one
  // deleted or deactivated meanwhile does not run at all.
  store::CronJob job = queued;
  // Only a missing row cancels the run; on other store errors the queued copy runs as it is.
  if (auto now = store::GetCronJob(store_, queued.id); now) {
    job = std::move(*now);
  } else if (store::IsNoRows(now.error())) {
    job.active = false;
  }
  const std::string name = base::Quote(job.name);
  if (!job.active) {
    base::Logf("[cron] queued run of job {} (id={}) dropped: the job was deleted or deactivated",
               name, job.id);
    return;
  }
  base::Logf("[cron] running job {} (id={})", name, job.id);
  const std::stop_token stop = stop_.get_token();
  auto result = runner_.Run(
      job.command, kRunLimit, [&stop] { return stop.stop_requested(); }, RunTag(job.id),
      job.owner_id);
  // Only the row gets the -1: the last output and log of an earlier run stay in place.
  if (!result) {
    base::Logf("[cron] job {} failed to execute: {}", name, result.error().message());
    // A failed record is not retried.
    base::DropError("cron run record", store::UpdateCronJobRun(store_, job.id, -1));
  } else {
    Record(job, *result);
    if (result->exit_code != 0) {
      base::Logf("[cron] job {} exited with code {}", name, result->exit_code);
    }
  }
}

// Runs in the caller's thread and leaves running_ alone, so it can overlap a scheduled run of the
// same job. Stop does not reach it; only `cancelled` does.
base::Result<RunResult> Scheduler::RunNow(const store::CronJob& job, const CancelFn& cancelled) {
  VT_ASSIGN_OR_RETURN(RunResult result,
                      runner_.Run(job.command, kRunLimit, cancelled, RunTag(job.id), job.owner_id));
  Record(job, result);
  return result;
}

void Scheduler::Record(const store::CronJob& job, const RunResult& result) {
  // Failures to record or to write the log leave the in-memory last output as the only copy.
  base::DropError("cron run record", store::UpdateCronJobRun(store_, job.id, result.exit_code));
  {
    // The lock covers just the maps, so readers do not wait for the store or the log file.
    base::WriterLock lock(mu_);
    last_output_[job.id] = result.output;
    last_duration_[job.id] = result.duration;
  }
  base::DropError("cron run log", SaveLog(log_dir_, job.id, result.output));
}

std::string Scheduler::LastOutput(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = last_output_.find(id);
  return it == last_output_.end() ? std::string() : it->second;
}

std::optional<base::Duration> Scheduler::LastDuration(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = last_duration_.find(id);
  if (it == last_duration_.end()) return std::nullopt;
  return it->second;
}

std::optional<base::Time> Scheduler::NextRun(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = next_run_.find(id);
  if (it == next_run_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, base::Time> Scheduler::AllNextRuns() const {
  base::ReaderLock lock(mu_);
  return {next_run_.begin(), next_run_.end()};
}

void Scheduler::RecordInterruptedRuns() {
  if (runner_.ledger() == nullptr) return;
  // The tag of an empty id is the common prefix; cutting it off a leftover tag leaves the job id.
  const std::string prefix = RunTag("");
  for (const std::string& tag : runner_.ledger()->TakeLeftoverTags(prefix)) {
    const std::string id = tag.substr(prefix.size());
    auto job = store::GetCronJob(store_, id);
    if (!job) continue;  // deleted since
    base::Logf("[cron] job {} (id={}) was interrupted by the node's stop", base::Quote(job->name),
               id);
    Record(*job, RunResult{.exit_code = -1, .output = std::string(kInterruptedOutput)});
  }
}

// Covers inactive jobs too, so a paused job still shows its last output after a restart.
void Scheduler::LoadAllLastOutput() {
  auto jobs = store::ListCronJobsPaged(store_, 0, 0);
  if (!jobs) {
    base::Logf("[cron] failed to list jobs for log load: {}", jobs.error().message());
    return;
  }
  for (const store::CronJob& job : *jobs) {
    auto text = LoadLog(log_dir_, job.id);
    if (!text || text->empty()) continue;
    base::WriterLock lock(mu_);
    last_output_[job.id] = std::move(*text);
  }
}

// Lets NextRun answer before the first tick.
void Scheduler::RecomputeNextRuns() {
  auto jobs = store::ListActiveCronJobs(store_);
  if (!jobs) {
    base::Logf("[cron] failed to list active jobs for recompute: {}", jobs.error().message());
    return;
  }
  const base::Time now = clock_.Now();
  for (const store::CronJob& job : *jobs) PublishNextRun(job, now);
}

// The search looks past `now`: for an every-minute job at 10:01:00 it publishes 10:02, not 10:01.
void Scheduler::PublishNextRun(const store::CronJob& job, base::Time now) {
  // A job whose search finds nothing keeps the entry of an earlier pass.
  if (auto next = GetNextRun(job, now)) {
    base::WriterLock lock(mu_);
    next_run_[job.id] = *next;
  }
}

}  // namespace vt::cron
