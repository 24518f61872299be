// PeriodicTask runs a task on its own std::jthread every interval, optionally once at start.
// Waits go through base::Clock::SleepUntil, so a fake clock drives the schedule in tests. Like
// a ticker, ticks missed while a pass ran long are dropped, not made up. A pass that throws is
// logged and the task goes on at its next tick; a task whose passes keep failing is listed by
// FailingTasks (the health report shows it). The clock and whatever the task uses must outlive
// the PeriodicTask; the destructor stops it. Start and Stop may come from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"

namespace vt::base {

// A task whose last kFailingAfter passes or more all threw.
inline constexpr int kFailingAfter = 3;
struct FailingTask {
  std::string name;
  int failures;            // in a row
  std::string last_fault;  // what the last failed pass threw
};
// The live tasks that keep failing, in no particular order.
std::vector<FailingTask> FailingTasks();

class PeriodicTask {
 public:
  enum class FirstRun { kAtStart, kAfterInterval };
  // `task` gets the stop token, to end a long pass early. `name` heads the fault log line.
  // `interval` must be positive.
  using Fn = std::function<void(std::stop_token)>;

  PeriodicTask(std::string name, const Clock& clock, Duration interval, FirstRun first, Fn task);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the task unless it runs already.
  void Start();
  // Stops the task and waits for it (a sleeping task wakes at once); harmless when none runs.
  void Stop();
  // Asks the task to stop, as Stop does, without waiting for it.
  void RequestStop();
  bool running() const;
  Duration interval() const { return interval_; }
  // Passes that threw since the last one that returned.
  int consecutive_failures() const { return failures_.load(); }

 private:
  void Run(std::stop_token stop);
  // One pass; a fault it throws is logged and counted.
  void Pass(const std::stop_token& stop);

  const std::string name_;
  const Clock& clock_;
  const Duration interval_;
  const FirstRun first_;
  const Fn task_;

  mutable Mutex mu_;  // Serialises Start and Stop.
  std::jthread thread_ VT_GUARDED_BY(mu_);
  std::atomic<bool> ended_ = false;  // Set by the task as it returns.
  std::atomic<int> failures_ = 0;
  mutable Mutex fault_mu_;
  std::string last_fault_ VT_GUARDED_BY(fault_mu_);

  friend std::vector<FailingTask> FailingTasks();
};

}  // namespace vt::base
