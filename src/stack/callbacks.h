// DeployCallbacks: the stack side's only way to containers, supervised processes and the mesh
// ingress, so the deployer and the stack manager can be driven by fakes in tests. Context
// carries the cancellation and deadline of one operation. The implementation used by the node
// is NodeCallbacks (node_callbacks.h); a callbacks value outlives every deployer given it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "stack/reconcile.h"
#include "stack/stack_file.h"

namespace vt::process {
class Supervisor;
}

namespace vt::stack {

// Cancellation and deadline of one operation. Copies share the cancellation test; a derived
// context keeps the earlier of the two deadlines. Cheap to copy; read from one thread.
class Context {
 public:
  // No deadline, never cancelled.
  explicit Context(const base::Clock& clock) : clock_(&clock) {}

  // Done once `cancelled` answers true (the client went away).
  Context WithCancel(std::function<bool()> cancelled) const;
  Context WithTimeout(base::Duration d) const;
  // A context with the same clock and owner that nothing cancels and no deadline bounds.
  Context Background() const {
    Context c(*clock_);
    c.owner_id_ = owner_id_;
    c.operator_ = operator_;
    return c;
  }
  // The same context on behalf of the panel user `owner_id` (who deploys), an administrator
  // or not: the containers it makes join that user's database network where one exists, its
  // process services run as that user's host account, and an operator's stacks publish no
  // host port below 1024. Without a caller none applies (processes run as the shared account).
  Context WithCaller(std::string owner_id, bool admin) const {
    Context c = *this;
    c.owner_id_ = std::move(owner_id);
    c.operator_ = !admin;
    return c;
  }
  const std::string& owner_id() const { return owner_id_; }
  bool caller_is_operator() const { return operator_; }

  bool Done() const;
  // The time left before the deadline; nullopt without one.
  std::optional<base::Duration> Remaining() const;
  const base::Clock& clock() const { return *clock_; }

 private:
  const base::Clock* clock_;
  std::optional<base::Clock::MonoTime> deadline_;
  std::function<bool()> cancelled_;
  std::string owner_id_;
  bool operator_ = false;
};

// What a deploy step returns: an identifier and a status. The identifier may come with a
// failure when a container exists but did not start, so the deployer can remove it.
struct Deployed {
  std::string id;
  base::Status status;
};

// Whom a container found by reference was made for, as its labels say.
enum class Owner {
  kThisService,  // the stack and service asked about
  kOther,        // labelled for another stack or service
  kUnlabelled,   // without the node's labels (made by hand or by an earlier version)
  kNone,         // no such container
  kUnknown,      // could not be asked (no engine, engine not answering, a fake)
};

// Optional capabilities. A callbacks value that offers one hands out the interface, which lives
// as long as the value; one that does not hands out null, and the caller skips the step (or
// answers Unavailable where the step is what the client asked for).

// Undoes what a deploy published outside the engine: the mesh routes of `domain` (`file` is the
// stack file that named it, null when unknown).
class DomainRemover {
 public:
  virtual ~DomainRemover() = default;
  virtual base::Status RemoveDomain(const Context& ctx, const Domain& domain,
                                    const StackFile* file) = 0;
};

// Removes an engine network that a stack made.
class NetworkRemover {
 public:
  virtual ~NetworkRemover() = default;
  virtual base::Status RemoveNetwork(const Context& ctx, const std::string& name) = 0;
};

// Followed output: the sink is handed the text that arrives from now on and answers false to
// end the stream.
using LogSink = std::function<bool(std::string_view)>;

// The output of the engine's containers, standard output and error as the engine sent them,
// without the engine's framing.
class ContainerLogSource {
 public:
  virtual ~ContainerLogSource() = default;
  // The output of container `ref` since `since`, not followed.
  virtual base::Result<std::string> ContainerLogs(const Context& ctx, const std::string& ref,
                                                  base::Time since) = 0;
  // The output since `since`, in chunks, until the stream ends, `sink` answers false or `ctx`
  // is done. Each line begins with the time the container wrote it (RFC 3339) and a blank.
  virtual base::Status FollowContainerLogs(const Context& ctx, const std::string& ref,
                                           base::Time since, const LogSink& sink) = 0;
};

// The lines of the supervisor's log rings.
class ProcessLogSource {
 public:
  virtual ~ProcessLogSource() = default;
  // Every line the ring of process `id` still holds, oldest first.
  virtual base::Result<std::vector<std::string>> ProcessLogs(const std::string& id) = 0;
  // What the ring holds, then each new line (one a call) until `sink` answers false or `ctx`
  // is done.
  virtual base::Status FollowProcessLogs(const Context& ctx, const std::string& id,
                                         const LogSink& sink) = 0;
};

class DeployCallbacks {
 public:
  virtual ~DeployCallbacks() = default;

  virtual Deployed DeployDocker(const Context& ctx, const std::string& stack,
                                const std::string& service, const Service& svc) = 0;
  virtual base::Status DeployDomain(const Domain& domain, const StackFile& file) = 0;
  virtual Deployed DeployProcess(const Context& ctx, const std::string& stack,
                                 const std::string& service, const Service& svc) = 0;
  virtual Deployed DeployStatic(const Context& ctx, const std::string& stack,
                                const std::string& service, const Service& svc) = 0;
  virtual base::Status RemoveDocker(const std::string& service, const std::string& ref) = 0;
  virtual base::Status StopDocker(const std::string& service, const std::string& ref) = 0;
  virtual base::Status StopProcess(const std::string& service, const std::string& id) = 0;

  // What the host says of a container (by reference) or a supervised process (by identifier)
  // that a state record names; kUnknown from a value that cannot tell.
  virtual Presence ContainerPresence(const std::string& ref) {
    (void)ref;
    return Presence::kUnknown;
  }
  virtual Presence ProcessPresence(const std::string& id) {
    (void)id;
    return Presence::kUnknown;
  }
  // Whom container `ref` belongs to; kUnknown from a value that cannot tell.
  virtual Owner ContainerOwner(const std::string& stack, const std::string& service,
                               const std::string& ref) {
    (void)stack, (void)service, (void)ref;
    return Owner::kUnknown;
  }

  // The optional capabilities; null where the value does not offer one.
  virtual DomainRemover* domain_remover() { return nullptr; }
  virtual NetworkRemover* network_remover() { return nullptr; }
  virtual ContainerLogSource* container_logs() { return nullptr; }
  virtual ProcessLogSource* process_logs() { return nullptr; }
};

}  // namespace vt::stack
