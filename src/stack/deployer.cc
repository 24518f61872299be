/*
 * Carries out a stack's deploy, stop and removal through the callbacks, keeping the State record
 * on disk in step so that a crash leaves a trace of what was started. Deploy ends the old
 * workloads through ClearPrevious, starts the services, then publishes the domains; a failure
 * while starting or publishing leads to Undo and then to network removal. Stop, Destroy and
 * RollBackCutShort work from the record instead. These and ClearPrevious find their targets with
 * WorkloadsOf and end them with EndWorkload. Deploy, Stop, Destroy and RollBackCutShort require
 * the calling thread to hold the deploy lock.
 */
#include "stack/deployer.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/id.h"
#include "stack/networks.h"
#include "stack/owned_names.h"

namespace vt::stack {

// state_path_ is built from the member stack_dir_, not from the parameter, which has been moved
// from by then. This relies on stack_dir_ being declared before state_path_ in the class.
Deployer::Deployer(std::string stack_dir, const DeployLock& deploy_lock, const base::Clock& clock)
    : stack_dir_(std::move(stack_dir)),
      state_path_(stack_dir_ + "/" + std::string(kStateFile)),
      clock_(clock),
      deploy_lock_(deploy_lock) {}

std::string Deployer::Now() const { return base::FormatRFC3339(clock_.Now()); }

void Deployer::CheckDeployLockHeld() const {
  // Two of these at once on one stack would each start and end workloads and write the record
  // over the other's: containers left running that no record names, or a record of ones gone.
  VT_INVARIANT(deploy_lock_.HeldByThisThread(), "stack deploy lock held");
}

base::Result<State> Deployer::LoadState() const { return LoadStateFile(state_path_); }

// For saves after which the operation goes on regardless. Each one writes the whole State, so a
// later save makes up for one that was lost.
void Deployer::SaveBestEffort(const State& s) { (void)SaveStateFile(state_path_, s); }

// The text is formatted before the file is touched, so a record that cannot be formatted leaves an
// existing ".previous" record as it was.
base::Status Deployer::SaveStateForRollback(const State& current) {
  auto text = FormatState(current);
  if (!text) return base::Wrap(text.error(), "marshal state for rollback");
  if (auto st = base::WriteFileAtomic(state_path_ + ".previous", *text, 0640); !st) {
    return base::Wrap(st.error(), "write previous state file");
  }
  return base::Ok();
}

base::Status Deployer::Deploy(const Context& caller, const StackFile& file, std::string_view yaml,
                              DeployCallbacks* cbp) {
  CheckDeployLockHeld();
  if (cbp == nullptr) return base::InvalidArgument("callbacks is nil");
  DeployCallbacks& cb = *cbp;
  // Checked before the record is written or a workload ended, so a refused file leaves the running
  // stack and its record untouched.
  VT_TRY(CheckNetworks(file));
  // The ten minutes start here, so time spent clearing the previous deployment counts against
  // them, although ClearPrevious takes no context and is not cut off by the deadline.
  const Context ctx = caller.WithTimeout(kDeployTimeout);

  // Must be read before the new record is saved below, which overwrites the same file. The old
  // record serves twice: as the rollback snapshot and as the list of workloads to end. A failed
  // snapshot is logged and does not hold up the deploy.
  auto previous = LoadState();
  if (previous && !keep_previous_) {
    if (auto st = SaveStateForRollback(*previous); !st) {
      base::Logf("[stack] rollback snapshot failed for {}: {}", file.name, st.error().message());
    }
  }

  State s{.name = file.name,
          .deployed_at = Now(),
          .status = "deploying",
          .yaml_hash = crypto::Sha256Hex(yaml),
          .deployed_by = caller.owner_id()};
  // Unlike the later saves, this one must succeed: nothing has been ended or started yet, so
  // giving up here costs nothing, while going on would start workloads without a record.
  if (auto st = SaveStateFile(state_path_, s); !st) return base::Wrap(st.error(), "save state");

  // Containers first; processes and static sites after them. Each group in name order.
  std::vector<std::string> order;
  // For example, services app (process), db (docker) and web (static) give the order db, app, web.
  for (const auto& [name, svc] : file.services) {
    if (svc.type == "docker") order.push_back(name);
  }
  for (const auto& [name, svc] : file.services) {
    if (svc.type != "docker") order.push_back(name);
  }

  // A redeploy: the new workloads take the names of the previous ones, so those end first,
  // also what the record does not name (a deploy cut short). A workload that cannot be ended
  // stays in the record, and nothing new starts. A first deploy has nothing to clear.
  // A record that exists but cannot be read (damaged) names nothing, yet the workloads of the
  // stack may run under its names: those are ended as after a deploy that was cut short.
  std::map<std::string, SvcState> left;
  // No record normally means a first deploy and skips the clearing, unless
  // TreatMissingRecordAsDamaged was called. The stand-alone State in the second branch has no
  // services, so ClearPrevious then goes by the services of the new file.
  if (previous) {
    left = ClearPrevious(file.name, *previous, file, cb);
  } else if (!previous.error().Is(base::ErrorCode::kNotFound) || missing_record_damaged_) {
    base::Logf("[stack] the record of {} is unreadable ({}); clearing the names it owns", file.name,
               previous.error().message());
    left = ClearPrevious(file.name, State{.name = file.name}, file, cb);
  }
  // The workloads that would not end become the new record's services, with their references, so a
  // later deploy or Destroy can try them again. The name and cause are copied first because the
  // map is moved from.
  if (!left.empty()) {
    const std::string first = left.begin()->first;
    const std::string why = left.begin()->second.error;
    s.services = std::move(left);
    s.status = "failed";
    SaveBestEffort(s);
    return base::Unavailable(
        fmt::format("clean up previous deployment: service {}: {}", base::Quote(first), why));
  }

  std::vector<std::string> deployed;
  for (const std::string& name : order) {
    // Cancellation is tested between services; within a step it is up to the callback, which is
    // handed the same ctx.
    if (ctx.Done()) {
      Undo(s, deployed, cb);
      // ctx is already done here, so the clean-up runs under a context that has neither its
      // deadline nor its cancellation.
      RemoveNetworksBestEffort(ctx.Background(), file, cb);
      return base::Unavailable("deployment cancelled");
    }
    const Service& svc = file.services.at(name);
    s.services[name] = SvcState{.type = svc.type, .status = "starting"};
    // Saved before the callback runs: after a crash in mid-step the record has no identifier yet,
    // but it has the service name and type, from which WorkloadsOf derives the owned name.
    SaveBestEffort(s);
    // A static site is served by a container too, so its identifier belongs in container_id.
    const bool container = svc.type == "docker" || svc.type == "static";
    Deployed got = svc.type == "docker"   ? cb.DeployDocker(ctx, file.name, name, svc)
                   : svc.type == "static" ? cb.DeployStatic(ctx, file.name, name, svc)
                                          : cb.DeployProcess(ctx, file.name, name, svc);
    SvcState& entry = s.services[name];
    if (got.status) {
      (container ? entry.container_id : entry.process_id) = got.id;
      entry.status = "running";
      // Only services that came up are listed here. The one that fails is ended on the spot below,
      // so Undo does not handle it.
      deployed.push_back(name);
      SaveBestEffort(s);
      continue;
    }
    entry.status = "failed";
    entry.error = got.status.error().message();
    s.status = "failed";
    // The identifier of a workload that exists although its step failed is filed until it is
    // ended, so a crash in between leaves it named in the record.
    if (!got.id.empty()) {
      (container ? entry.container_id : entry.process_id) = got.id;
      SaveBestEffort(s);
      // The identifier is cleared only once the workload has ended; otherwise it stays in the
      // record for a later attempt.
      if (EndWorkload(name, container, got.id, /*remove=*/true, cb)) {
        (container ? entry.container_id : entry.process_id).clear();
      }
    }
    SaveBestEffort(s);
    // Undo replaces the record's "failed" status with "rolled_back"; the failed service's own
    // entry keeps "failed" and its error.
    Undo(s, deployed, cb);
    RemoveNetworksBestEffort(ctx.Background(), file, cb);
    return base::Wrap(got.status.error(), fmt::format("deploy service {}", base::Quote(name)));
  }

  for (size_t i = 0; i < file.domains.size(); ++i) {
    const Domain& d = file.domains[i];
    if (auto st = cb.DeployDomain(d, file); !st) {
      s.status = "failed";
      SaveBestEffort(s);
      // Only the domains before the failing one: a failure at i = 2 takes back domains 1 and 0, in
      // that order.
      const std::vector<Domain> published(file.domains.begin(), file.domains.begin() + i);
      RemoveDomainsBestEffort(ctx.Background(), published, file, cb);
      Undo(s, deployed, cb);
      RemoveNetworksBestEffort(ctx.Background(), file, cb);
      return base::Wrap(st.error(), fmt::format("deploy domain {}", base::Quote(d.name)));
    }
  }

  s.status = "running";
  SaveBestEffort(s);
  return base::Ok();
}

// Works from the identifiers in the record entries, last started first. An error is logged and the
// loop goes on, so one stubborn workload does not keep the others running; a container's removal
// is tried even when its stop failed.
void Deployer::Undo(State& s, const std::vector<std::string>& deployed, DeployCallbacks& cb) {
  for (auto it = deployed.rbegin(); it != deployed.rend(); ++it) {
    SvcState& e = s.services[*it];
    if (!e.container_id.empty()) {
      if (auto st = cb.StopDocker(*it, e.container_id); !st) {
        base::Logf("[stack] rollback error stopping container {}: {}", e.container_id,
                   st.error().message());
      }
      if (auto st = cb.RemoveDocker(*it, e.container_id); !st) {
        base::Logf("[stack] rollback error removing container {}: {}", e.container_id,
                   st.error().message());
      }
    } else if (!e.process_id.empty()) {
      if (auto st = cb.StopProcess(*it, e.process_id); !st) {
        base::Logf("[stack] rollback error stopping process {}: {}", e.process_id,
                   st.error().message());
      }
    }
    e.status = "removed";
  }
  s.status = "rolled_back";
  SaveBestEffort(s);
}

// Called after Undo, since a network cannot go while workloads are attached to it.
void Deployer::RemoveNetworksBestEffort(const Context& ctx, const StackFile& file,
                                        DeployCallbacks& cb) {
  NetworkRemover* remover = cb.network_remover();
  if (remover == nullptr) return;
  // A network still in use (by a workload that could not be ended) stays; the engine refuses.
  for (const std::string& net : EngineNetworks(file)) {
    if (auto st = remover->RemoveNetwork(ctx, net); !st) {
      base::Logf("[stack] rollback error removing network {}: {}", net, st.error().message());
    }
  }
}

void Deployer::RemoveDomainsBestEffort(const Context& ctx, const std::vector<Domain>& domains,
                                       const StackFile& file, DeployCallbacks& cb) {
  DomainRemover* remover = cb.domain_remover();
  if (remover == nullptr) return;
  // Taken back in the reverse of the order in which they were published.
  for (auto it = domains.rbegin(); it != domains.rend(); ++it) {
    if (auto st = remover->RemoveDomain(ctx, *it, &file); !st) {
      base::Logf("[stack] rollback error removing domain {}: {}", it->name, st.error().message());
    }
  }
}

namespace {

// A workload that is not there (any more) is ended.
bool IsGone(const base::Status& st) {
  return st.has_value() || st.error().Is(base::ErrorCode::kNotFound);
}

}  // namespace

base::Status Deployer::EndWorkload(const std::string& service, bool container,
                                   const std::string& ref, bool remove, DeployCallbacks& cb) {
  if (!container) {
    base::Status st = cb.StopProcess(service, ref);
    return IsGone(st) ? base::Ok() : st;
  }
  // When removing, the result of the stop is not reported: a container whose stop failed but whose
  // removal worked has ended. Without removal the stop alone decides.
  base::Status stop = cb.StopDocker(service, ref);
  if (!remove) return IsGone(stop) ? base::Ok() : stop;
  base::Status removed = cb.RemoveDocker(service, ref);
  return IsGone(removed) ? base::Ok() : removed;
}

// Duplicates are found by comparing the reference text, so one container may appear twice, by
// identifier and by owned name. When both are removed in turn, the second attempt finds nothing
// and counts as ended.
std::vector<Deployer::Workload> Deployer::WorkloadsOf(const std::string& stack,
                                                      const std::string& service,
                                                      const SvcState* entry,
                                                      std::string_view file_type,
                                                      DeployCallbacks& cb) {
  std::vector<Workload> out;
  auto add = [&](bool container, const std::string& ref, bool recorded) {
    if (ref.empty()) return;
    for (const Workload& w : out) {
      if (w.container == container && w.ref == ref) return;
    }
    if (container) {
      // Owners kUnknown and kNone let the reference through, so when ownership cannot be
      // established the workload is still tried rather than silently skipped.
      const Owner owner = cb.ContainerOwner(stack, service, ref);
      if (owner == Owner::kOther || (!recorded && owner == Owner::kUnlabelled)) {
        base::Logf("[stack] container {} is not {}'s service {}; left alone", ref, stack, service);
        return;
      }
    }
    out.push_back({container, ref});
  };
  if (entry != nullptr) {
    // Recorded identifiers go in first: if one equals the owned name, the later add stops at the
    // duplicate test and the container keeps the more lenient rule for recorded ones.
    add(true, entry->container_id, true);
    add(false, entry->process_id, true);
    add(!IsProcessType(entry->type), OwnedRef(stack, service, entry->type), false);
  }
  // Matters when a service changes type: with a docker entry and a process in the new file, both
  // the old container's name and the new process's name are covered.
  if (!file_type.empty()) {
    add(!IsProcessType(file_type), OwnedRef(stack, service, file_type), false);
  }
  return out;
}

std::map<std::string, SvcState> Deployer::ClearPrevious(const std::string& stack,
                                                        const State& previous,
                                                        const StackFile& file,
                                                        DeployCallbacks& cb) {
  // The union of both sides: a record with a and b and a file with b and c give a, b and c. So a
  // service dropped from the file is ended, and so is a leftover of one the record does not name.
  std::set<std::string> names;
  for (const auto& [name, e] : previous.services) names.insert(name);
  for (const auto& [name, svc] : file.services) names.insert(name);
  std::map<std::string, SvcState> left;
  for (const std::string& name : names) {
    auto it = previous.services.find(name);
    const SvcState* entry = it == previous.services.end() ? nullptr : &it->second;
    auto in_file = file.services.find(name);
    const std::string type = in_file == file.services.end() ? "" : in_file->second.type;
    for (const Workload& w : WorkloadsOf(stack, name, entry, type, cb)) {
      base::Status st = EndWorkload(name, w.container, w.ref, /*remove=*/true, cb);
      if (st) continue;
      base::Logf("[stack] clean-up of {} for {} failed: {}", w.ref, stack, st.error().message());
      SvcState& e = left[name];
      // The type comes from the record where it has an entry, since that is what was running; the
      // file's type is the fallback.
      e.type = entry != nullptr ? entry->type : type;
      (w.container ? e.container_id : e.process_id) = w.ref;
      e.status = "failed";
      e.error = st.error().message();
    }
  }
  return left;
}

// A record without a name falls back to the last part of the stack directory: "/data/stacks/shop"
// gives "shop". The name matters because owned names and container ownership are worked out from
// it.
std::string Deployer::StackName(const State& s) const {
  if (!s.name.empty()) return s.name;
  return std::filesystem::path(stack_dir_).filename().string();
}

base::Status Deployer::Stop(DeployCallbacks& cb) {
  CheckDeployLockHeld();
  VT_ASSIGN_OR_RETURN(State s, LoadState());
  const std::string stack = StackName(s);
  // A Status is true on success and starts out that way, so `failure` tests true as long as
  // nothing has failed.
  base::Status failure;
  for (auto& [name, e] : s.services) {
    base::Status entry_failure;
    // A failure does not end either loop; every workload gets its attempt, and the last error of
    // the service is the one kept.
    for (const Workload& w : WorkloadsOf(stack, name, &e, "", cb)) {
      if (auto st = EndWorkload(name, w.container, w.ref, /*remove=*/false, cb); !st) {
        entry_failure = st;
      }
    }
    if (entry_failure) {
      e.status = "stopped";
    } else {
      e.status = "failed";
      e.error = "stop: " + entry_failure.error().message();
      failure =
          base::Wrap(entry_failure.error(), fmt::format("stop service {}", base::Quote(name)));
    }
  }
  s.status = failure ? "stopped" : "failed";
  // The record is saved even when a service did not stop. If the save fails too, its error is
  // returned in place of the stop error.
  VT_TRY(SaveStateFile(state_path_, s));
  return failure;
}

// Changes the entries in memory only; the caller sets the record's own status and saves it.
base::Status Deployer::EndRecorded(State& s, DeployCallbacks& cb) const {
  const std::string stack = StackName(s);
  base::Status failure;
  for (auto& [name, e] : s.services) {
    for (const Workload& w : WorkloadsOf(stack, name, &e, "", cb)) {
      if (auto st = EndWorkload(name, w.container, w.ref, /*remove=*/true, cb); !st) {
        failure = st;
      }
    }
    e.status = "removed";
  }
  return failure;
}

base::Status Deployer::Destroy(DeployCallbacks& cb) {
  CheckDeployLockHeld();
  VT_ASSIGN_OR_RETURN(State s, LoadState());
  const base::Status failure = EndRecorded(s, cb);
  s.status = "deleted";
  // Saved before the failure is looked at, so the record reads "deleted" even when a workload
  // could not be ended. The file itself stays on disk.
  base::Status saved = SaveStateFile(state_path_, s);
  if (!failure) return failure;
  return saved;
}

base::Status Deployer::RollBackCutShort(DeployCallbacks& cb, std::string_view why) {
  CheckDeployLockHeld();
  VT_ASSIGN_OR_RETURN(State s, LoadState());
  const base::Status failure = EndRecorded(s, cb);
  s.status = "rolled_back";
  // The reason goes into the record's own error field, apart from the errors of single services,
  // and is saved whether or not every workload ended.
  s.error = std::string(why);
  base::Status saved = SaveStateFile(state_path_, s);
  if (!failure) return failure;
  return saved;
}

}  // namespace vt::stack
