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
#include "process/working_dir.h"
#include "text/validation.h"

namespace vt::process {
namespace {

using std::chrono::seconds;

constexpr base::Duration kFirstBackoff = seconds(1);
constexpr base::Duration kMaxBackoff = seconds(30);
constexpr base::Duration kLongRun = seconds(60);
constexpr base::Duration kStopGrace = seconds(2);
constexpr auto kStopWait = seconds(15);
constexpr base::Duration kHealthFirst = seconds(5);
constexpr base::Duration kHealthPace = seconds(10);
// How long the output readers may take to reach the end of their pipes once the process
// group is gone (a process that left the group may still hold them open).
constexpr auto kDrainWait = std::chrono::milliseconds(1000);

// How long the processes of a killed group may take to leave its cgroup.
constexpr auto kGroupEmptyWait = std::chrono::milliseconds(2000);

// How long the leftovers of a previous run may take to go at start-up.
constexpr base::Duration kLeftoverWait = seconds(5);

}  // namespace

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

Supervisor::Supervisor(const base::Clock& clock) : Supervisor(clock, Options{}) {}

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

base::Status Supervisor::CheckWorkingDir(const std::string& working_dir,
                                         std::string_view owner) const {
  VT_ASSIGN_OR_RETURN(workload::Account account, workload::AccountFor(options_.accounts, owner));
  if (auto placed = PlaceService(working_dir, WorkingRoots(), workload::ChildIdentity(account));
      !placed) {
    return base::Wrap(placed.error(), "invalid working directory");
  }
  return {};
}

Limits Supervisor::LimitsOf(const Service& svc, const workload::Account& account) const {
  return Limits{.cpu_limit = svc.cpu_limit,
                .memory_limit_mb = svc.memory_limit_mb,
                .max_processes = options_.max_processes,
                .tenant = account.tenant};
}

base::Status Supervisor::CheckLimits(const Service& svc) const {
  const Limits configured{.cpu_limit = svc.cpu_limit, .memory_limit_mb = svc.memory_limit_mb};
  if (base::Status st = Cgroups(options_.cgroup_base).Check(configured); !st) {
    return base::Wrap(st.error(), "resource limits cannot be applied");
  }
  return {};
}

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
      if (old->GetStatus() == "running" || attempt >= 8) {
        return base::FailedPrecondition(
            fmt::format("service {} is already running", old->svc.name));
      }
    }
    old->cancel.request_stop();
    old->WaitDone(kStopWait);
    base::MutexLock lock(mu_);
    auto it = services_.find(svc.id);
    if (it != services_.end() && it->second == old) services_.erase(it);
  }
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
    services_.erase(it);
  }
  entry->SetStatus("stopping");
  if (entry->SignalGroup(SIGTERM)) {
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
    copy = it->second->svc;
  }
  if (base::Status st = StopService(id); !st) return base::Wrap(st.error(), "stop before restart");
  return StartService(*copy);
}

Status Supervisor::Snapshot(Entry& e) const {
  {
    std::lock_guard lock(e.mu);
    if (e.pid > 0 && e.status == "running") RefreshResources(e);
  }
  std::lock_guard lock(e.mu);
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
  const std::string dir = fmt::format("{}/{}", options_.proc_dir, e.pid);
  if (auto statm = base::ReadFile(dir + "/statm")) {
    if (auto mb = ParseStatmMB(*statm, sysconf(_SC_PAGESIZE))) e.mem_mb = *mb;
  }
  auto stat = base::ReadFile(dir + "/stat");
  if (!stat) return;
  const std::optional<int64_t> cpu = ParseStatCPUNanos(*stat);
  if (!cpu) return;
  const base::Clock::MonoTime now = clock_.Monotonic();
  if (e.cpu_last && e.cpu_time > 0 && now > *e.cpu_last) {
    const double elapsed = static_cast<double>((now - *e.cpu_last).count());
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
  return shared->failed;
}

base::Result<std::shared_ptr<LogRing>> Supervisor::ServiceLogRing(std::string_view id) const {
  base::MutexLock lock(mu_);
  auto it = rings_.find(id);
  if (it == rings_.end()) return base::NotFound(fmt::format("service {} not found", id));
  return it->second;
}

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
