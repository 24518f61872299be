#include "stack/manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/dropped.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/id.h"
#include "stack/engine_stops.h"
#include "stack/networks.h"
#include "stack/owned_names.h"

namespace vt::stack {
namespace {

base::Status CheckOrigin(const StackFile& f, DeployOrigin origin) {
  if (origin != DeployOrigin::kStacksAPI) return base::Ok();
  if (base::StartsWith(f.name, kProjectStackPrefix)) {
    return base::InvalidArgument(
        fmt::format("invalid stack name: the prefix \"{}\" is reserved for project deployments",
                    kProjectStackPrefix));
  }
  for (const auto& [name, svc] : f.services) {
    for (const std::string& net : svc.networks) {
      if (base::StartsWith(net, kOwnedNetworkPrefix)) {
        return base::InvalidArgument(fmt::format(
            "service {}: network {}: the prefix \"{}\" is reserved for project deployments",
            base::Quote(name), base::Quote(net), kOwnedNetworkPrefix));
      }
    }
  }
  return base::Ok();
}

std::optional<StackFile> ReadStackFile(const std::string& dir) {
  auto text = base::ReadFile(dir + "/" + std::string(kStackFile));
  if (!text) return std::nullopt;
  auto f = Parse(*text);
  if (!f) return std::nullopt;
  return std::move(*f);
}

}  // namespace

Manager::Manager(std::string stack_dir, DeployCallbacks& callbacks, const base::Clock& clock)
    : stack_dir_(std::move(stack_dir)), callbacks_(callbacks), clock_(clock) {}

std::string Manager::StackDir(std::string_view name) const {
  return stack_dir_ + "/" + std::string(name);
}

Deployer Manager::DeployerFor(const std::string& name) {
  // The lock lives in locks_ for as long as the manager, which outlives every Deployer.
  return Deployer(StackDir(name), *DeploymentMutex(name), clock_);
}

std::shared_ptr<DeployLock> Manager::DeploymentMutex(const std::string& name) {
  base::MutexLock lock(mu_);
  auto& m = locks_[name];
  if (!m) m = std::make_shared<DeployLock>();
  return m;
}

base::Status CheckHostPorts(const StackFile& file, const Context& ctx) {
  if (!ctx.caller_is_operator()) return base::Ok();
  for (const auto& [name, svc] : file.services) {
    for (const PortMapping& p : svc.ports) {
      if (p.host_port <= 0 || p.host_port >= kFirstOperatorHostPort) continue;
      return base::InvalidArgument(fmt::format(
          "service {} publishes host port {}/{}: only an administrator's stacks may publish "
          "host ports below {}",
          base::Quote(name), p.host_port, p.protocol == "udp" ? "udp" : "tcp",
          kFirstOperatorHostPort));
    }
  }
  return base::Ok();
}

base::Result<DeployOutcome> Manager::DeployYAML(const Context& ctx, std::string_view yaml,
                                                DeployOrigin origin) {
  VT_ASSIGN_OR_RETURN(StackFile file, Parse(yaml));
  if (!IsValidStackName(file.name)) {
    // The file's other problems are named with the name's, so one answer shows them all.
    VT_TRY(Validate(file));
    return base::InvalidArgument("invalid stack name");
  }
  VT_TRY(CheckOrigin(file, origin));
  VT_TRY(CheckHostPorts(file, ctx));

  std::shared_ptr<DeployLock> mu = DeploymentMutex(file.name);
  std::lock_guard lock(*mu);
  VT_TRY(Validate(file));
  VT_TRY(CheckNetworks(file));
  const std::string dir = StackDir(file.name);
  const bool existed = base::FileExists(dir);
  const bool had_file = base::FileExists(dir + "/" + std::string(kStackFile));
  VT_TRY(base::MakeDirs(dir, 0750));
  if (auto st = base::WriteFileAtomic(dir + "/" + std::string(kStackFile), yaml, 0640); !st) {
    if (!existed) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    return st.error();
  }
  Deployer d(dir, *mu, clock_);
  if (had_file) d.TreatMissingRecordAsDamaged();
  VT_TRY(d.Deploy(ctx, file, yaml, &callbacks_));
  auto s = d.LoadState();
  return DeployOutcome{file.name, s ? s->status : "deployed"};
}

base::Status Manager::DeleteStack(const Context& ctx, const std::string& name) {
  // Under the deploy lock: the keeper's restarts wait, and a status read neither refreshes nor
  // writes the record, while the stack goes. The keeper's records of the engine's stops (which
  // the stops below cause) wait only for the directory's removal, and then find no record.
  std::shared_ptr<DeployLock> mu = DeploymentMutex(name);
  std::lock_guard lock(*mu);
  const std::string dir = StackDir(name);
  const std::optional<StackFile> file = ReadStackFile(dir);

  // The project networks its file names, and the networks the stack made for itself.
  std::vector<std::string> networks;
  if (file) {
    std::set<std::string> seen;
    for (const auto& [svc_name, svc] : file->services) {
      for (const std::string& net : svc.networks) {
        if (base::StartsWith(net, kOwnedNetworkPrefix) && seen.insert(net).second) {
          networks.push_back(net);
        }
      }
    }
    for (const std::string& net : EngineNetworks(*file)) {
      if (seen.insert(net).second) networks.push_back(net);
    }
  }
  if (DomainRemover* remover = callbacks_.domain_remover(); file && remover != nullptr) {
    for (const Domain& d : file->domains) (void)remover->RemoveDomain(ctx, d, &*file);
  }

  // Every process the stack owns ends before anything else goes: one that does not stop fails
  // the delete and keeps the stack, so the delete can be tried again.
  Deployer d(dir, *mu, clock_);
  auto record = d.LoadState();
  std::set<std::string> process_ids;
  if (record) {
    for (const auto& [svc_name, e] : record->services) {
      if (!e.process_id.empty()) process_ids.insert(e.process_id);
      if (IsProcessType(e.type)) process_ids.insert(OwnedRef(name, svc_name, e.type));
    }
  }
  if (file) {
    for (const auto& [svc_name, svc] : file->services) {
      if (IsProcessType(svc.type)) process_ids.insert(OwnedRef(name, svc_name, svc.type));
    }
  }
  for (const std::string& id : process_ids) {
    if (id.empty()) continue;
    base::Status st = callbacks_.StopProcess(id, id);
    if (!st && !st.error().Is(base::ErrorCode::kNotFound)) {
      return base::Wrap(st.error(), fmt::format("stop process {}", base::Quote(id)));
    }
  }

  if (!d.Destroy(callbacks_)) (void)d.Stop(callbacks_);

  // A rollback can leave the record naming other containers than the stack file's services
  // run in; remove those of the current file too, so nothing of the stack is left behind.
  if (file) {
    for (const auto& [svc_name, svc] : file->services) {
      if (svc.type != "docker" && svc.type != "static") continue;
      const std::string ref = OwnedRef(name, svc_name, svc.type);
      if (ref.empty()) continue;
      // Only what carries this stack's labels: another stack may have arrived at the name.
      const Owner owner = callbacks_.ContainerOwner(name, svc_name, ref);
      if (owner != Owner::kThisService && owner != Owner::kUnknown) continue;
      (void)callbacks_.RemoveDocker(svc_name, ref);
    }
  }

  if (NetworkRemover* remover = callbacks_.network_remover(); remover != nullptr) {
    for (const std::string& net : networks) (void)remover->RemoveNetwork(ctx, net);
  }

  base::MutexLock removing(directory_mu_);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::OSError("remove stack directory", dir, ec.value());
  // The removal is kept only once the stacks' directory is synced: a power cut before would
  // bring the stack back in the list after the reply said it was deleted.
  return base::SyncDir(stack_dir_);
}

base::Status Manager::RecordEngineStop(const std::string& name, const std::string& id,
                                       bool stopped) {
  // Not under the deploy lock: a status read that finds that lock held shows the record
  // unrefreshed, and a record follows every stop of a container, one made behind the node's
  // back too, just when a read should see it.
  base::MutexLock lock(directory_mu_);
  // A delete or a new deploy may have run since the caller found the container in the record.
  auto s = LoadStateFile(StackDir(name) + "/" + std::string(kStateFile));
  if (!s) return base::Ok();
  for (const auto& [svc_name, e] : s->services) {
    if (e.container_id == id) return SetEngineStop(StackDir(name), id, stopped);
  }
  return base::Ok();
}

void Manager::MarkInterruptedDeploys() {
  std::error_code ec;
  std::filesystem::directory_iterator it(stack_dir_, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string path = (it->path() / std::string(kStateFile)).string();
    auto s = LoadStateFile(path);
    if (!s || s->status != "deploying") continue;
    s->status = "failed";
    s->error = std::string(kInterrupted);
    for (auto& [name, e] : s->services) {
      if (e.status != "starting") continue;
      e.status = "failed";
      e.error = std::string(kInterrupted);
    }
    if (auto st = SaveStateFile(path, *s); !st) {
      base::Logf("[stack] mark interrupted deploy of {}: {}", s->name, st.error().message());
      continue;
    }
    base::Logf("[stack] the deploy of {} was interrupted; marked failed", s->name);
  }
}

void Manager::SettleInterruptedDeploys(const Context& ctx) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(stack_dir_, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // A project's deployment history names the interruption; its next deployment replaces it.
    if (base::StartsWith(name, kProjectStackPrefix)) continue;
    auto s = LoadStateFile((it->path() / std::string(kStateFile)).string());
    if (s && s->status == "failed" && s->error == kInterrupted) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (ctx.Done()) return;
    SettleInterruptedDeploy(ctx, name);
  }
}

void Manager::SettleInterruptedDeploy(const Context& ctx, const std::string& name) {
  std::shared_ptr<DeployLock> mu = DeploymentMutex(name);
  std::lock_guard lock(*mu);
  const std::string dir = StackDir(name);
  Deployer d(dir, *mu, clock_);
  auto s = d.LoadState();
  // A deploy or a delete that came first has settled it.
  if (!s || s->status != "failed" || s->error != kInterrupted) return;
  auto yaml = base::ReadFile(dir + "/" + std::string(kStackFile));
  std::optional<StackFile> file;
  if (yaml && crypto::Sha256Hex(*yaml) == s->yaml_hash) {
    if (auto f = Parse(*yaml); f && f->name == name && Validate(*f)) file = std::move(*f);
  }
  if (!file) {
    // Without the file it deployed, the deploy cannot be finished: what it started goes.
    const base::Status st = d.RollBackCutShort(callbacks_, kInterrupted);
    base::Logf(
        "[stack] the interrupted deploy of {} cannot be finished (its stack file is not "
        "the one deployed); rolled back{}",
        name, st ? "" : ": " + st.error().message());
    return;
  }
  // Finished by deploying the same file again: the clean-up ends what the cut-short deploy
  // started, recorded or not, and the record then says what runs.
  d.TreatMissingRecordAsDamaged();
  d.KeepPreviousRecord();
  // On behalf of whoever deployed it, so its processes run as that user's account again; the
  // node's own finishing keeps the freedom of ports it always had.
  if (auto st = d.Deploy(ctx.WithCaller(s->deployed_by, true), *file, *yaml, &callbacks_); !st) {
    base::Logf("[stack] finishing the interrupted deploy of {} failed: {}", name,
               st.error().message());
    return;
  }
  base::Logf("[stack] the interrupted deploy of {} was finished; the stack runs", name);
}

void Manager::MarkEndedProcesses() {
  std::error_code ec;
  std::filesystem::directory_iterator it(stack_dir_, ec);
  if (ec) return;
  const PresenceProbe ended = [](const std::string&, const SvcState& e) {
    return e.container_id.empty() ? Presence::kGone : Presence::kUnknown;
  };
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string path = (it->path() / std::string(kStateFile)).string();
    auto s = LoadStateFile(path);
    if (!s || !Reconcile(*s, ended)) continue;
    if (auto st = SaveStateFile(path, *s); !st) {
      base::Logf("[stack] mark ended processes of {}: {}", s->name, st.error().message());
      continue;
    }
    base::Logf("[stack] the processes of {} ended with the previous run; marked {}", s->name,
               s->status);
  }
}

base::Result<State> Manager::LiveState(const std::string& name) {
  const std::string path = StackDir(name) + "/" + std::string(kStateFile);
  VT_ASSIGN_OR_RETURN(State s, LoadStateFile(path));
  std::shared_ptr<DeployLock> mu = DeploymentMutex(name);
  std::unique_lock lock(*mu, std::try_to_lock);
  if (!lock.owns_lock()) return s;
  const State read = s;
  const std::set<std::string> engine_stops = LoadEngineStops(StackDir(name));
  const bool changed = Reconcile(s, [&](const std::string&, const SvcState& e) {
    if (e.container_id.empty()) return callbacks_.ProcessPresence(e.process_id);
    const Presence p = callbacks_.ContainerPresence(e.container_id);
    if (p == Presence::kBetweenStarts && engine_stops.count(e.container_id) != 0) {
      return Presence::kStopped;
    }
    return p;
  });
  if (!changed) return s;
  // A stop or delete that ran meanwhile wins: the record is written only over the one read,
  // and never into a directory that a delete removed.
  auto now = LoadStateFile(path);
  if (now && StateJSON(*now) == StateJSON(read)) {
    if (auto text = FormatState(s)) {
      base::DropError("refreshed stack state", base::WriteFileAtomic(path, *text, 0640));
    }
  }
  return s;
}

base::Result<base::Json> Manager::ListStacks() const {
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  std::filesystem::directory_iterator it(stack_dir_, ec);
  if (ec) return base::OSError("read stack directory", stack_dir_, ec.value());
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::OSError("read stack directory", stack_dir_, ec.value());
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  base::Json list = base::Json::array();
  for (const auto& dir : dirs) {
    base::Json item = base::Json::object();
    auto s = LoadStateFile((dir / std::string(kStateFile)).string());
    if (s) {
      item["name"] = s->name;
      item["status"] = s->status;
      item["deployed_at"] = s->deployed_at;
    } else {
      item["name"] = dir.filename().string();
      item["status"] = "unknown";
    }
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace vt::stack
