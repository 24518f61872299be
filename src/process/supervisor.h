// Supervisor: runs services as host processes, each directly (no shell) in a process group of
// its own, as an unprivileged user with a fixed small environment (process/spawn.h). It restarts
// a process that ends with a doubling backoff (1 s to 30 s) up to an optional limit, stops a
// service by signalling its whole group (SIGTERM, 2 s, SIGKILL), sends its output into the
// service's LogRing, probes its health and bounds it by its cgroup limits and a process limit. A
// service works inside the node's roots (process/working_dir.h). The table is kept in memory; the
// process groups it starts are also recorded in a file, and the groups that a previous run left
// behind are ended when the supervisor is built (process/group_ledger.h). Thread-safe: every
// operation may be called from any thread. The clock outlives the supervisor; the destructor stops
// every service still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "process/cgroup.h"
#include "process/group_ledger.h"
#include "process/log_ring.h"
#include "workload/account.h"

namespace vt::process {

// The definition of a service, as the caller builds it; the supervisor keeps its own copy.
struct Service {
  std::string id;           // key of the tables and the log rings; the name of its cgroup directory
  std::string name;         // used in log lines and messages
  std::string type;         // copied into the status
  std::string command;      // checked and split by text::ParseServiceCommand
  std::string working_dir;  // "" : the node's own working directory
  int64_t port = 0;         // also the health-check port when health_port is 0
  std::map<std::string, std::string> env;  // extra variables (checked by ValidateEnv)
  bool auto_restart = false;
  int64_t max_restarts = 0;  // 0 or less: no limit
  std::string health_check;  // "": none; "/path": HTTP GET; anything else: TCP connect
  int64_t health_port = 0;
  double cpu_limit = 0;         // cores; 0 or less: none
  int64_t memory_limit_mb = 0;  // 0 or less: none
  // The id of the user who created it, whose recorded host account it runs as ("": the shared
  // account; workload/account.h).
  std::string owner;
};

// The definition of a record that names a supervised process (a stored service, a service of a
// stack file) by the members of the same names, under `id` and `name` with the variables `env`.
template <typename Record>
Service ServiceFrom(std::string id, std::string name, const Record& r,
                    std::map<std::string, std::string> env) {
  return Service{.id = std::move(id),
                 .name = std::move(name),
                 .type = r.type,
                 .command = r.command,
                 .working_dir = r.working_dir,
                 .port = r.port,
                 .env = std::move(env),
                 .auto_restart = r.auto_restart,
                 .max_restarts = r.max_restarts,
                 .health_check = r.health_check,
                 .health_port = r.health_port,
                 .cpu_limit = r.cpu_limit,
                 .memory_limit_mb = r.memory_limit_mb};
}

// A snapshot of one service.
struct Status {
  std::string id;
  std::string name;
  std::string type;
  std::string status;  // "starting", "running", "exited", "restarting", "crashed", "stopped"
  int64_t pid = 0;     // 0 when no process runs
  int64_t port = 0;
  int64_t uptime = 0;  // whole seconds since the process last reached "running"
  bool healthy = false;
  int64_t restarts = 0;
  double cpu_percent = 0;  // of one core
  int64_t mem_mb = 0;
  std::string error;  // the last error, "" if none
  bool multicore = false;
};

class Supervisor {
 public:
  struct Options {
    std::string cgroup_base{kDefaultCgroupBase};  // limits go to <base>/morvek/<id>
    // The bound on the processes and threads of each service (pids.max); 0: none.
    int64_t max_processes = kMaxProcesses;
    std::string proc_dir = "/proc";  // where the resource figures are read
    // The directories services may work in, read at every start; unset: none.
    std::function<std::vector<std::string>()> working_roots;
    // The record of the host accounts services run as; null: every service runs as the shared
    // account. Outlives the supervisor.
    workload::Accounts* accounts = nullptr;
    // Where the started process groups are recorded; "": nowhere.
    std::string groups_file;
    // Told each status a service's own thread gives it ("running", "exited", "restarting",
    // "crashed", "stopped"), once GetStatus reports it; called on that thread, no lock held.
    std::function<void(const std::string& id, const std::string& status)> on_status;
  };

  // Ends the process groups that the record of `options.groups_file` holds from a previous run.
  Supervisor(const base::Clock& clock, Options options);
  explicit Supervisor(const base::Clock& clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Checks the command, working directory, environment and that the host can apply the CPU and
  // memory limits, files the service as "starting" and returns; the process starts on the
  // service's own thread, inside its limits (a run whose limits cannot be set up does not start
  // and its status says why). Errors: "invalid service command: ...", "invalid working
  // directory: ...", "invalid environment: ...", "resource limits cannot be applied: ...",
  // "service <name> is already running".
  base::Status StartService(const Service& svc);
  // Stops the process group and waits for the service's thread (up to 15 s). Errors: "service
  // <id> not found", "service <name> did not stop within timeout".
  base::Status StopService(std::string_view id);
  // Stop, then start again from the definition already held ("stop before restart: ...").
  base::Status RestartService(std::string_view id);

  base::Result<Status> GetStatus(std::string_view id) const;
  std::vector<Status> ListStatus() const;  // in no particular order
  // Stops every service at once; the ids whose stop failed by the timeout.
  std::vector<std::string> StopAll(base::Duration timeout);

  // The ring of every id that has run since the supervisor was built, also after a stop.
  base::Result<std::shared_ptr<LogRing>> ServiceLogRing(std::string_view id) const;

  // The working-directory check of StartService on its own, for a service created by `owner`:
  // "invalid working directory: ...".
  base::Status CheckWorkingDir(const std::string& working_dir, std::string_view owner = {}) const;

  // The record of started process groups, which other runners of user commands (cron) share so
  // that one start-up pass ends everything a crash left behind. Lives as long as the supervisor.
  GroupLedger& ledger() { return ledger_; }
  // The record of host accounts (Options::accounts), which cron shares.
  workload::Accounts* accounts() const { return options_.accounts; }

 private:
  struct Entry;
  // The supervise task of an entry, and one run of its process.
  void Run(const std::shared_ptr<Entry>& entry);
  base::Status RunOnce(const std::shared_ptr<Entry>& entry);
  void HealthLoop(Entry& e, std::stop_token stop);
  void CheckHealthOnce(Entry& e, int64_t port);
  void RecordHealth(Entry& e, bool ok);
  void Told(const Entry& e, const std::string& status) const;
  Status Snapshot(Entry& e) const;
  void RefreshResources(Entry& e) const;
  // Runs `task` on a thread of its own that the destructor waits for.
  void Detach(std::function<void()> task);

  std::vector<std::string> WorkingRoots() const;
  Limits LimitsOf(const Service& svc, const workload::Account& account) const;
  base::Status CheckLimits(const Service& svc) const;

  const base::Clock& clock_;
  const Options options_;
  GroupLedger ledger_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> services_ VT_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<LogRing>, std::less<>> rings_ VT_GUARDED_BY(mu_);
  base::Mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ VT_GUARDED_BY(tasks_mu_) = 0;  // Detached tasks still running.
};

}  // namespace vt::process
