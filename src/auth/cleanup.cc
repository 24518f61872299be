/*
 * Drives the session purge and the lockout pruning, with the first pass on the caller's thread and
 * later ones on the periodic task.
 */
#include "auth/cleanup.h"

#include "auth/lockout.h"
#include "auth/service.h"

namespace vt::auth {

CleanupLoop::CleanupLoop(Service& service, AccountLockout* lockout, base::Duration period,
                         const base::Clock& clock)
    : service_(service),
      lockout_(lockout),
      task_("[auth] session cleanup", clock, period, base::PeriodicTask::FirstRun::kAfterInterval,
            [this](std::stop_token) { RunOnce(); }) {}

CleanupLoop::~CleanupLoop() { Stop(); }

void CleanupLoop::Start() {
  // A Start while the task runs skips the pass as well.
  if (task_.running()) return;
  RunOnce();
  task_.Start();
}

void CleanupLoop::RunOnce() {
  service_.PurgeExpiredSessions();
  if (lockout_ != nullptr) lockout_->Prune();
}

}  // namespace vt::auth
