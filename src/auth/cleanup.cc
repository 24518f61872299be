#include "auth/cleanup.h"

#include <exception>

#include "auth/lockout.h"
#include "auth/service.h"
#include "base/log.h"

namespace vt::auth {

CleanupLoop::CleanupLoop(Service& service, AccountLockout* lockout, base::Duration period)
    : service_(service), lockout_(lockout), period_(period) {}

CleanupLoop::~CleanupLoop() { Stop(); }

void CleanupLoop::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable()) {
    if (!ended_) return;
    task_.join();  // ended by a fault: start afresh
  }
  ended_ = false;
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void CleanupLoop::Stop() {
  std::lock_guard lock(mu_);
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
  task_ = std::jthread();
}

void CleanupLoop::RunOnce() {
  service_.PurgeExpiredSessions();
  if (lockout_ != nullptr) lockout_->Prune();
}

void CleanupLoop::Run(std::stop_token stop) {
  // A fault in a pass ends the task with a log line instead of the process; the next Start
  // begins a new one.
  try {
    std::mutex wait_mu;
    std::condition_variable_any wake;
    std::unique_lock lock(wait_mu);
    while (!stop.stop_requested()) {
      RunOnce();
      // Wakes early when a stop is requested.
      wake.wait_for(lock, stop, period_, [] { return false; });
    }
  } catch (const std::exception& e) {
    base::Logf("[auth] session cleanup panic recovered: {}", e.what());
  } catch (...) {
    base::Logf("[auth] session cleanup panic recovered: unknown fault");
  }
  ended_ = true;
}

}  // namespace vt::auth
