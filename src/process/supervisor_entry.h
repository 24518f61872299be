// Supervisor::Entry, one started service definition of the Supervisor, shared by its two
// sources: supervisor.cc (starting, stopping, status) and supervisor_run.cc (the run loop of
// each service and its health checks). Only those include it.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "process/health.h"
#include "process/supervisor.h"

namespace vt::process {

// One started definition. The fields below mu are guarded by it; pgid by kill_mu, which is held
// while the process group is signalled so that no signal reaches a reaped (reusable) id.
struct Supervisor::Entry {
  explicit Entry(const Service& s) : svc(s) {}

  const Service svc;
  std::stop_source cancel;

  base::Mutex done_mu;
  std::condition_variable done_cv;
  bool done VT_GUARDED_BY(done_mu) = false;

  mutable std::mutex mu;
  std::optional<base::Clock::MonoTime> started_at;
  int64_t restarts = 0;
  std::string status = "starting";
  HealthCounter health;
  std::string last_err;
  std::shared_ptr<LogRing> ring;
  int64_t pid = 0;
  int64_t last_pid = 0;
  int64_t cpu_time = 0;
  std::optional<base::Clock::MonoTime> cpu_last;
  double cpu_percent = 0;
  int64_t mem_mb = 0;

  base::Mutex kill_mu;
  pid_t pgid VT_GUARDED_BY(kill_mu) = 0;  // The leader's id while it is not reaped.

  void SetStatus(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
  std::string GetStatus() const {
    std::lock_guard lock(mu);
    return status;
  }
  // Signals the group while its leader is unreaped; false when there is none or kill failed.
  bool SignalGroup(int sig) {
    base::MutexLock lock(kill_mu);
    if (pgid <= 0) return false;
    if (kill(-pgid, sig) == 0) return true;
    return sig == SIGKILL && kill(pgid, SIGKILL) == 0;
  }
  bool WaitDone(std::chrono::seconds limit) {
    base::MutexLock lock(done_mu);
    return done_cv.wait_for(lock.native(), limit, [this]() VT_REQUIRES(done_mu) { return done; });
  }
};

}  // namespace vt::process
