/*
 * Runs a function repeatedly on its own thread and counts the passes that throw in a row. Start
 * launches Run, which sleeps on the clock and calls Pass; Stop signals the stop token and joins.
 * Each task stays in a process-wide set while it lives, and FailingTasks reads the counts and
 * faults through it.
 */
#include "base/periodic.h"

#include <exception>
#include <unordered_set>

#include "base/log.h"
#include "base/thread.h"

namespace vt::base {
namespace {

// Every live task, for FailingTasks.
struct Registry {
  Mutex mu;
  std::unordered_set<const PeriodicTask*> tasks VT_GUARDED_BY(mu);
};

Registry& Tasks() {
  static Registry* r = new Registry;  // never destroyed: tasks may go at exit
  return *r;
}

}  // namespace

PeriodicTask::PeriodicTask(std::string name, const Clock& clock, Duration interval, FirstRun first,
                           Fn task)
    : name_(std::move(name)),
      clock_(clock),
      // A zero interval would spin; no caller wants that.
      interval_(interval > Duration::zero() ? interval : std::chrono::seconds(1)),
      first_(first),
      task_(std::move(task)) {
  MutexLock lock(Tasks().mu);
  Tasks().tasks.insert(this);
}

PeriodicTask::~PeriodicTask() {
  Stop();
  MutexLock lock(Tasks().mu);
  Tasks().tasks.erase(this);
}

void PeriodicTask::Start() {
  MutexLock lock(mu_);
  if (thread_.joinable()) {
    if (!ended_) return;
    thread_.join();  // ended by a fault: start afresh
  }
  // Cleared before the thread exists, so it cannot overwrite the true that Run sets on returning.
  ended_ = false;
  // A failed start is logged and counted; the next Start tries again.
  auto thread = StartThread(name_, [this](std::stop_token stop) { Run(stop); });
  if (thread) thread_ = std::move(*thread);
}

void PeriodicTask::Stop() {
  MutexLock lock(mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Joins with mu_ held, so the task function must not call Stop or running on its own object:
  // each would wait for the other.
  thread_.join();
  thread_ = std::jthread();
}

void PeriodicTask::RequestStop() {
  MutexLock lock(mu_);
  thread_.request_stop();
}

bool PeriodicTask::running() const {
  MutexLock lock(mu_);
  return thread_.joinable() && !ended_;
}

void PeriodicTask::Pass(const std::stop_token& stop) {
  std::string fault;
  try {
    task_(stop);
    failures_ = 0;
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  const int n = ++failures_;
  Logf("{} panic recovered: {}{}", name_, fault,
       n > 1 ? " (" + std::to_string(n) + " failed passes in a row)" : std::string());
  MutexLock lock(fault_mu_);
  last_fault_ = std::move(fault);
}

void PeriodicTask::Run(std::stop_token stop) {
  if (first_ == FirstRun::kAtStart) Pass(stop);
  Clock::MonoTime next = clock_.Monotonic() + interval_;
  while (!stop.stop_requested()) {
    if (!clock_.SleepUntil(next, stop)) break;
    Pass(stop);
    const Clock::MonoTime now = clock_.Monotonic();
    next += interval_;
    // Skips missed ticks but keeps the rhythm: with interval 10, a tick at 20 and a pass ending at
    // 47, next is 30, the remainder is 7, and the new tick is 47 + 10 - 7 = 50.
    if (next <= now) next = now + interval_ - (now - next) % interval_;
  }
  ended_ = true;
}

std::vector<FailingTask> FailingTasks() {
  std::vector<FailingTask> out;
  // Held for the whole walk: a destructor needs this lock to erase its task, so no listed task can
  // vanish meanwhile.
  MutexLock lock(Tasks().mu);
  for (const PeriodicTask* t : Tasks().tasks) {
    const int n = t->failures_.load();
    if (n < kFailingAfter) continue;
    MutexLock fault_lock(t->fault_mu_);
    out.push_back({t->name_, n, t->last_fault_});
  }
  return out;
}

}  // namespace vt::base
