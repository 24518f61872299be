// Deployer: brings a validated stack file up through the deploy callbacks (containers first,
// then processes and static sites, then the domains), keeps the stack's state record after
// every step and undoes what a failed deploy started, in reverse order. It also stops and
// destroys a deployed stack and rolls it back to the record saved before its last deploy.
// One Deployer per operation over one stack directory; it takes no lock (the stack manager
// serialises deploys of one stack). The clock outlives it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "stack/callbacks.h"
#include "stack/deploy_lock.h"
#include "stack/stack_file.h"
#include "stack/state.h"

namespace vt::stack {

inline constexpr base::Duration kDeployTimeout = std::chrono::minutes(10);

class Deployer {
 public:
  // `deploy_lock` is the stack's deploy lock, which Deploy, Stop, Destroy, RollBackCutShort and
  // Rollback expect their caller to hold: each checks it as an invariant. It must outlive the
  // Deployer.
  Deployer(std::string stack_dir, const DeployLock& deploy_lock, const base::Clock& clock);

  // Deploys `file` (whose exact bytes are `yaml`) under a deadline of kDeployTimeout from
  // now, or the caller's when earlier. The outcome stays in the state record. Errors:
  // "callbacks is nil", a network the stack may not join (networks.h; before anything is
  // made), "save state: ...", "deployment cancelled", "deploy service %q: ...",
  // "deploy domain %q: ...". A failed deploy also removes the networks of the file that
  // nothing uses any more.
  base::Status Deploy(const Context& ctx, const StackFile& file, std::string_view yaml,
                      DeployCallbacks* cb);
  // Stops every container and process of the record, by its recorded identifier and by the
  // name the stack owns (owned_names.h); a workload already gone counts as stopped. Marks the
  // entries "stopped" ("failed" with the cause for one that did not stop) and the record
  // "stopped" ("failed" when one did not). Errors: the record's read or write error; else
  // "stop service %q: ..." for the last workload that did not stop.
  base::Status Stop(DeployCallbacks& cb);
  // Stops and removes every container and stops every process, recorded or owned by name;
  // marks the record "deleted"; returns the last failure to end one, else the save's.
  base::Status Destroy(DeployCallbacks& cb);
  // Ends what the record names as Destroy does, for a deploy that was cut short and cannot be
  // finished, and marks the record "rolled_back" with `why` as its error; returns the last
  // failure to end one, else the save's.
  base::Status RollBackCutShort(DeployCallbacks& cb, std::string_view why);

  base::Result<State> LoadState() const;
  // A stack whose file was there before this deploy but whose record is missing (lost with a
  // crash or removed by hand) may still run workloads under its names: Deploy then clears them
  // as it does for a damaged record.
  void TreatMissingRecordAsDamaged() { missing_record_damaged_ = true; }
  // A deploy that finishes one cut short keeps the ".previous" record the cut-short one wrote
  // (the stack as it stood before it), rather than saving the cut-short record there.
  void KeepPreviousRecord() { keep_previous_ = true; }
  // Writes `current` (the record as it stands before a deploy) as the ".previous" record.
  base::Status SaveStateForRollback(const State& current);

  // Stops the current record's services and makes the ".previous" record current again,
  // marked "rolled_back"; starts nothing.
  base::Status Rollback(DeployCallbacks& cb);
  // {"name", "deployed_at", "status", "services": count} of the ".previous" record.
  base::Result<base::Json> GetPreviousStateInfo() const;
  bool HasRollbackAvailable() const;

 private:
  struct Workload {
    bool container = false;  // else a supervised process
    std::string ref;
  };
  // The workloads of one service: the record entry's identifiers and the names the stack owns
  // for the entry's type and for `file_type` ("" for none), each once. A container labelled
  // for another stack or service is left out, and so is one without labels that only the
  // name, not the record, points at: two stacks can arrive at one name.
  static std::vector<Workload> WorkloadsOf(const std::string& stack, const std::string& service,
                                           const SvcState* entry, std::string_view file_type,
                                           DeployCallbacks& cb);
  // Stops a process, or stops (and with `remove` removes) a container; one already gone is
  // ended. The failure otherwise.
  static base::Status EndWorkload(const std::string& service, bool container,
                                  const std::string& ref, bool remove, DeployCallbacks& cb);
  // Ends every workload of the previous record and every name the stack owns for the
  // services of either; the entries of those that could not be ended.
  static std::map<std::string, SvcState> ClearPrevious(const std::string& stack,
                                                       const State& previous, const StackFile& file,
                                                       DeployCallbacks& cb);
  // Ends every workload of the record's entries (recorded or owned by name, removing
  // containers) and marks the entries "removed"; the last failure to end one.
  base::Status EndRecorded(State& s, DeployCallbacks& cb) const;
  std::string StackName(const State& s) const;
  void SaveBestEffort(const State& s);
  void Undo(State& s, const std::vector<std::string>& deployed, DeployCallbacks& cb);
  void RemoveNetworksBestEffort(const Context& ctx, const StackFile& file, DeployCallbacks& cb);
  void RemoveDomainsBestEffort(const Context& ctx, const std::vector<Domain>& domains,
                               const StackFile& file, DeployCallbacks& cb);
  base::Result<std::optional<State>> LoadPreviousState() const;
  std::string Now() const;
  void CheckDeployLockHeld() const;

  std::string stack_dir_;
  std::string state_path_;
  bool missing_record_damaged_ = false;
  bool keep_previous_ = false;
  const base::Clock& clock_;
  const DeployLock& deploy_lock_;
};

}  // namespace vt::stack
