#include "base/periodic.h"

#include <exception>

#include "base/log.h"

namespace vt::base {

PeriodicTask::PeriodicTask(std::string name, const Clock& clock, Duration interval, FirstRun first,
                           Fn task)
    : name_(std::move(name)),
      clock_(clock),
      // A zero interval would spin; no caller wants that.
      interval_(interval > Duration::zero() ? interval : std::chrono::seconds(1)),
      first_(first),
      task_(std::move(task)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) {
    if (!ended_) return;
    thread_.join();  // ended by a fault: start afresh
  }
  ended_ = false;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void PeriodicTask::Stop() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

void PeriodicTask::RequestStop() {
  std::lock_guard lock(mu_);
  thread_.request_stop();
}

bool PeriodicTask::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && !ended_;
}

void PeriodicTask::Run(std::stop_token stop) {
  try {
    if (first_ == FirstRun::kAtStart) task_(stop);
    Clock::MonoTime next = clock_.Monotonic() + interval_;
    while (!stop.stop_requested()) {
      if (!clock_.SleepUntil(next, stop)) break;
      task_(stop);
      const Clock::MonoTime now = clock_.Monotonic();
      next += interval_;
      if (next <= now) next = now + interval_ - (now - next) % interval_;
    }
  } catch (const std::exception& e) {
    Logf("{} panic recovered: {}", name_, e.what());
  } catch (...) {
    Logf("{} panic recovered: unknown fault", name_);
  }
  ended_ = true;
}

}  // namespace vt::base
