#include "stack/deployer.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "shared/id.h"

namespace vt::stack {

Context Context::WithCancel(std::function<bool()> cancelled) const {
  Context c = *this;
  if (!cancelled_) {
    c.cancelled_ = std::move(cancelled);
  } else {
    c.cancelled_ = [outer = cancelled_, inner = std::move(cancelled)] {
      return outer() || inner();
    };
  }
  return c;
}

Context Context::WithTimeout(base::Duration d) const {
  Context c = *this;
  const auto at = clock_->Monotonic() + d;
  if (!c.deadline_ || at < *c.deadline_) c.deadline_ = at;
  return c;
}

bool Context::Done() const {
  if (deadline_ && clock_->Monotonic() >= *deadline_) return true;
  return cancelled_ && cancelled_();
}

std::optional<base::Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::max(base::Duration::zero(),
                  std::chrono::duration_cast<base::Duration>(*deadline_ - clock_->Monotonic()));
}

Deployer::Deployer(std::string stack_dir, const base::Clock& clock)
    : stack_dir_(std::move(stack_dir)),
      state_path_(stack_dir_ + "/" + std::string(kStateFile)),
      clock_(clock) {}

std::string Deployer::Now() const { return base::FormatRFC3339(clock_.Now()); }

base::Result<State> Deployer::LoadState() const { return LoadStateFile(state_path_); }

void Deployer::SaveBestEffort(const State& s) { (void)SaveStateFile(state_path_, s); }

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
  if (cbp == nullptr) return base::InvalidArgument("callbacks is nil");
  DeployCallbacks& cb = *cbp;
  const Context ctx = caller.WithTimeout(kDeployTimeout);

  auto previous = LoadState();
  if (previous) {
    if (auto st = SaveStateForRollback(*previous); !st) {
      base::Logf("[stack] rollback snapshot failed for {}: {}", file.name, st.error().message());
    }
  }

  State s{.name = file.name,
          .deployed_at = Now(),
          .status = "deploying",
          .yaml_hash = shared::Sha256Hex(yaml)};
  if (auto st = SaveStateFile(state_path_, s); !st) return base::Wrap(st.error(), "save state");

  // Containers first; processes and static sites after them. Each group in name order.
  std::vector<std::string> order;
  for (const auto& [name, svc] : file.services) {
    if (svc.type == "docker") order.push_back(name);
  }
  for (const auto& [name, svc] : file.services) {
    if (svc.type != "docker") order.push_back(name);
  }

  // The new containers take the names of the previous ones: remove those first. Static sites
  // run in containers of fixed names too, so theirs go the same way.
  if (previous) {
    for (const std::string& name : order) {
      const std::string& type = file.services.at(name).type;
      if (type != "docker" && type != "static") continue;
      auto it = previous->services.find(name);
      if (it == previous->services.end() || it->second.container_id.empty()) continue;
      (void)cb.StopDocker(name, it->second.container_id);
      (void)cb.RemoveDocker(name, it->second.container_id);
    }
  }

  std::vector<std::string> deployed;
  for (const std::string& name : order) {
    if (ctx.Done()) {
      Undo(s, deployed, cb);
      return base::Unavailable("deployment cancelled");
    }
    const Service& svc = file.services.at(name);
    s.services[name] = SvcState{.type = svc.type, .status = "starting"};
    SaveBestEffort(s);
    const bool container = svc.type == "docker" || svc.type == "static";
    Deployed got = svc.type == "docker"   ? cb.DeployDocker(ctx, file.name, name, svc)
                   : svc.type == "static" ? cb.DeployStatic(ctx, file.name, name, svc)
                                          : cb.DeployProcess(ctx, file.name, name, svc);
    SvcState& entry = s.services[name];
    if (got.status) {
      (container ? entry.container_id : entry.process_id) = got.id;
      entry.status = "running";
      deployed.push_back(name);
      SaveBestEffort(s);
      continue;
    }
    entry.status = "failed";
    entry.error = got.status.error().message();
    s.status = "failed";
    SaveBestEffort(s);
    if (!got.id.empty()) {
      if (container) {
        (void)cb.StopDocker(name, got.id);
        (void)cb.RemoveDocker(name, got.id);
      } else {
        (void)cb.StopProcess(name, got.id);
      }
    }
    Undo(s, deployed, cb);
    return base::Wrap(got.status.error(), fmt::format("deploy service {}", base::Quote(name)));
  }

  for (size_t i = 0; i < file.domains.size(); ++i) {
    const Domain& d = file.domains[i];
    if (auto st = cb.DeployDomain(d, file); !st) {
      s.status = "failed";
      SaveBestEffort(s);
      const std::vector<Domain> published(file.domains.begin(), file.domains.begin() + i);
      RemoveDomainsBestEffort(ctx.Background(), published, file, cb);
      Undo(s, deployed, cb);
      return base::Wrap(st.error(), fmt::format("deploy domain {}", base::Quote(d.name)));
    }
  }

  s.status = "running";
  SaveBestEffort(s);
  return base::Ok();
}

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

void Deployer::RemoveDomainsBestEffort(const Context& ctx, const std::vector<Domain>& domains,
                                       const StackFile& file, DeployCallbacks& cb) {
  if (!cb.HasRemoveDomain()) return;
  for (auto it = domains.rbegin(); it != domains.rend(); ++it) {
    if (auto st = cb.RemoveDomain(ctx, *it, &file); !st) {
      base::Logf("[stack] rollback error removing domain {}: {}", it->name, st.error().message());
    }
  }
}

base::Status Deployer::Stop(DeployCallbacks& cb) {
  VT_ASSIGN_OR_RETURN(State s, LoadState());
  for (auto& [name, e] : s.services) {
    if (!e.container_id.empty()) {
      (void)cb.StopDocker(name, e.container_id);
    } else if (!e.process_id.empty()) {
      (void)cb.StopProcess(name, e.process_id);
    }
    e.status = "stopped";
  }
  s.status = "stopped";
  return SaveStateFile(state_path_, s);
}

base::Status Deployer::Destroy(DeployCallbacks& cb) {
  VT_ASSIGN_OR_RETURN(State s, LoadState());
  base::Status failure;
  for (auto& [name, e] : s.services) {
    if (!e.container_id.empty()) {
      base::Status stop = cb.StopDocker(name, e.container_id);
      base::Status remove = cb.RemoveDocker(name, e.container_id);
      if (!remove) {
        failure = remove;
      } else if (!stop) {
        failure = stop;
      }
    } else if (!e.process_id.empty()) {
      if (auto st = cb.StopProcess(name, e.process_id); !st) failure = st;
    }
    e.status = "removed";
  }
  s.status = "deleted";
  base::Status saved = SaveStateFile(state_path_, s);
  if (!failure) return failure;
  return saved;
}

}  // namespace vt::stack
