// The Supervisor's run loop: each service's starts, restarts with backoff, the end of each run
// (its output drained, its group emptied) and its health checks.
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
#include "process/supervisor.h"
#include "process/supervisor_entry.h"
#include "process/working_dir.h"
#include "text/validation.h"

namespace vt::process {
namespace {

using std::chrono::seconds;

constexpr base::Duration kFirstBackoff = seconds(1);
constexpr base::Duration kMaxBackoff = seconds(30);
constexpr base::Duration kLongRun = seconds(60);
constexpr base::Duration kHealthFirst = seconds(5);
constexpr base::Duration kHealthPace = seconds(10);
// How long the output readers may take to reach the end of their pipes once the process
// group is gone (a process that left the group may still hold them open).
constexpr auto kDrainWait = std::chrono::milliseconds(1000);
// How long the processes of a killed group may take to leave its cgroup.
constexpr auto kGroupEmptyWait = std::chrono::milliseconds(2000);

}  // namespace

void Supervisor::Run(const std::shared_ptr<Entry>& e) {
  const std::stop_token stop = e->cancel.get_token();
  base::Duration backoff = kFirstBackoff;
  while (true) {
    const base::Clock::MonoTime run_start = clock_.Monotonic();
    if (stop.stop_requested()) break;
    const base::Status run = RunOnce(e);
    if (!run) {
      std::lock_guard lock(e->mu);
      e->last_err = run.error().message();
    }
    if (stop.stop_requested() || !e->svc.auto_restart) break;
    bool crashed = false;
    {
      std::lock_guard lock(e->mu);
      crashed = e->svc.max_restarts > 0 && e->restarts >= e->svc.max_restarts;
      if (crashed) {
        e->status = "crashed";
        e->last_err = fmt::format("max restarts ({}) exceeded", e->svc.max_restarts);
      } else {
        ++e->restarts;
        e->status = "restarting";
      }
    }
    Told(*e, crashed ? "crashed" : "restarting");
    if (crashed) {
      base::MutexLock done(e->done_mu);
      e->done = true;
      e->done_cv.notify_all();
      return;
    }
    const base::Duration wait = clock_.Monotonic() - run_start > kLongRun ? kFirstBackoff : backoff;
    if (!clock_.SleepUntil(clock_.Monotonic() + wait, stop)) break;
    backoff = std::min(2 * wait, kMaxBackoff);
  }
  e->SetStatus("stopped");
  Told(*e, "stopped");
  base::MutexLock done(e->done_mu);
  e->done = true;
  e->done_cv.notify_all();
}

base::Status Supervisor::RunOnce(const std::shared_ptr<Entry>& e) {
  const Service& svc = e->svc;
  std::shared_ptr<LogRing> ring;
  {
    std::lock_guard lock(e->mu);
    ring = e->ring;
  }
  // The words checked here are the words that run, and the program is the installed
  // interpreter they name.
  VT_ASSIGN_OR_RETURN(text::ServiceCommand command, [&]() -> base::Result<text::ServiceCommand> {
    auto c = text::ParseServiceCommand(svc.command);
    if (!c) return base::Wrap(c.error(), "invalid command");
    return c;
  }());

  // The service runs as its creator's recorded account, whoever owns its directory.
  VT_ASSIGN_OR_RETURN(const workload::Account account,
                      workload::AccountFor(options_.accounts, svc.owner));
  // Placed again at every run: the roots and the directory's modes may have changed since.
  VT_ASSIGN_OR_RETURN(Placement placed, [&]() -> base::Result<Placement> {
    auto p = PlaceService(svc.working_dir, WorkingRoots(), workload::ChildIdentity(account));
    if (!p) return base::Wrap(p.error(), "invalid working directory");
    return p;
  }());
  const std::optional<Credentials>& cred = placed.credentials;
  std::vector<std::string> extra;
  for (const auto& [k, v] : svc.env) {
    if (IsValidEnvName(k) && !IsDeniedEnvName(k)) extra.push_back(k + "=" + v);
  }
  // The limits hold before the program runs: the process enters its group while it is held.
  const Cgroups cgroups(options_.cgroup_base);
  VT_ASSIGN_OR_RETURN(Bounds bounds, [&]() -> base::Result<Bounds> {
    auto b = PrepareBounds(cgroups, svc.id, LimitsOf(svc, account));
    if (b) return b;
    // Nothing runs: the status tells why, and so does the log.
    ring->Write(fmt::format("[{}] cgroup setup failed: {}", svc.name, b.error().message()));
    cgroups.Remove(svc.id, {}, account.tenant);
    return base::Wrap(b.error(), "apply limits");
  }());
  if (!bounds.note.empty()) ring->Write(fmt::format("[{}] {}", svc.name, bounds.note));
  base::Status recorded;
  pid_t held_pid = 0;
  SpawnOptions options{.argv = std::move(command.argv),
                       .program = std::move(command.program),
                       .dir = placed.dir,
                       .env = MinimalEnvironment(cred, extra),
                       .credentials = cred,
                       .new_process_group = true,
                       .output = SpawnOptions::Output::kSeparate,
                       // The group is on record before the child runs: a node killed at any
                       // moment after this leaves nothing that its next start does not end.
                       .held =
                           [&](pid_t pid) {
                             held_pid = pid;
                             recorded = ledger_.Add(pid);
                             return cgroups.Assign(bounds.group, pid);
                           },
                       .max_user_processes = bounds.max_user_processes};
  auto spawned = Spawn(options);
  if (!spawned) {
    if (held_pid > 0) ledger_.Remove(held_pid);  // it ended before its exec
    cgroups.Remove(svc.id, {}, account.tenant);
    return base::Wrap(spawned.error(), "start");
  }
  Child& child = *spawned;
  const pid_t pid = child.pid();
  {
    base::MutexLock lock(e->kill_mu);
    e->pgid = pid;
  }
  if (!recorded) ring->Write(fmt::format("[{}] {}", svc.name, recorded.error().message()));
  // A stop that comes while the process runs kills the whole group at once.
  std::stop_callback on_cancel(e->cancel.get_token(), [&e] { e->SignalGroup(SIGKILL); });
  {
    std::lock_guard lock(e->mu);
    if (e->last_pid != 0 && e->last_pid != pid) {
      e->cpu_time = 0;
      e->cpu_last.reset();
      e->cpu_percent = 0;
      e->mem_mb = 0;
    }
    e->pid = pid;
    e->last_pid = pid;
  }

  // Output readers: each ends at the end of its pipe or when wake_fd is signalled.
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  struct Readers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 2;
  } readers;
  base::Status helpers = base::Ok();  // the first helper thread that could not start
  auto reader = [&](const char* mark, int fd) {
    auto t = base::StartThread("process output reader", [&, mark, fd] {
      CaptureLogs(*ring, svc.name, mark, fd, wake_fd);
      std::lock_guard lock(readers.mu);
      --readers.running;
      readers.cv.notify_all();
    });
    if (t) return std::move(*t);
    if (helpers) helpers = t.error();
    std::lock_guard lock(readers.mu);
    --readers.running;
    return std::jthread();
  };
  std::jthread out_reader = reader("[out]", child.output_fd());
  std::jthread err_reader = reader("[err]", child.error_fd());

  {
    std::lock_guard lock(e->mu);
    e->status = "running";
    e->started_at = clock_.Monotonic();
    e->health = HealthCounter();
  }
  Told(*e, "running");
  std::stop_source health_stop;
  std::jthread health;
  if (!svc.health_check.empty()) {
    auto h = base::StartThread("process health check", [this, &e, token = health_stop.get_token()] {
      HealthLoop(*e, token);
    });
    if (h) {
      health = std::move(*h);
    } else if (helpers) {
      helpers = h.error();
    }
  }
  // A process whose output nobody reads would stall on a full pipe, and one without its health
  // check would pass for healthy unchecked: it is ended at once, and its run ends with the error.
  if (!helpers) {
    ring->Write(fmt::format("[{}] {}", svc.name, helpers.error().message()));
    e->SignalGroup(SIGKILL);
  }

  // Waits for the leader's end without reaping it, ends whatever is left of its group while
  // the id is still reserved, then reaps.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status;
  {
    base::MutexLock lock(e->kill_mu);
    kill(-pid, SIGKILL);
    status = child.Wait();
    e->pgid = 0;
  }
  ledger_.Remove(pid);
  health_stop.request_stop();
  cgroups.Remove(svc.id, kGroupEmptyWait, account.tenant);
  {
    std::unique_lock lock(readers.mu);
    readers.cv.wait_for(lock, kDrainWait, [&] { return readers.running == 0; });
  }
  if (wake_fd >= 0) {
    const uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  if (wake_fd >= 0) close(wake_fd);
  child.CloseOutput();
  if (health.joinable()) health.join();

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) ring->Write(fmt::format("[{}] process exited with code {}", svc.name, code));
  {
    std::lock_guard lock(e->mu);
    e->status = "exited";
    e->health = HealthCounter();
    e->pid = 0;
  }
  Told(*e, "exited");
  if (!helpers) return helpers.error();
  if (e->cancel.stop_requested()) return {};
  return base::Unavailable(fmt::format("process exited unexpectedly (code {})", code));
}

void Supervisor::Told(const Entry& e, const std::string& status) const {
  if (options_.on_status) options_.on_status(e.svc.id, status);
}

void Supervisor::HealthLoop(Entry& e, std::stop_token stop) {
  const int64_t port = e.svc.health_port != 0 ? e.svc.health_port : e.svc.port;
  base::Clock::MonoTime next = clock_.Monotonic() + kHealthFirst;
  while (clock_.SleepUntil(next, stop)) {
    CheckHealthOnce(e, port);
    next += kHealthPace;
  }
}

void Supervisor::CheckHealthOnce(Entry& e, int64_t port) {
  if (port == 0) return;
  const bool ok =
      e.svc.health_check[0] == '/' ? CheckHTTP(port, e.svc.health_check) : CheckTCP(port);
  RecordHealth(e, ok);
}

void Supervisor::RecordHealth(Entry& e, bool ok) {
  bool turned = false;
  int failures = 0;
  std::shared_ptr<LogRing> ring;
  {
    std::lock_guard lock(e.mu);
    turned = e.health.Record(ok);
    failures = e.health.consecutive_failures;
    ring = e.ring;
  }
  if (turned && ring) {
    ring->Write(
        fmt::format("[{}] health check FAILED ({} consecutive failures)", e.svc.name, failures));
  }
}

}  // namespace vt::process
