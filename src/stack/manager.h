// Manager: the one entry through which stack files are deployed (the stack endpoints and the
// project deployments) and the owner of the tree of stack directories under the compose
// directory. It serialises deploys of one stack name, keeps the deployed stack file, and on
// deletion also unpublishes the stack's domains and removes its project networks. Thread-safe;
// the callbacks and the clock outlive it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "stack/callbacks.h"
#include "stack/deployer.h"
#include "stack/owned_names.h"
#include "stack/reconcile.h"
#include "stack/stack_file.h"

namespace vt::stack {

// The error of a deploy that the node's stop cut short.
inline constexpr std::string_view kInterrupted = "interrupted";

// Who hands a stack file to the manager: the stacks API may not use the project names and
// networks; project deployments may.
enum class DeployOrigin { kStacksAPI, kProject };

// The lowest host port an operator's stack may publish: those below belong to the host's own
// services (ssh, DNS, mail). An administrator's stacks, and the node's own restarts, may
// publish any.
inline constexpr int kFirstOperatorHostPort = 1024;

// Refuses a port mapping of `file` below kFirstOperatorHostPort when `ctx`'s caller is an
// operator (InvalidArgument naming the service, the port and the rule).
base::Status CheckHostPorts(const StackFile& file, const Context& ctx);

struct DeployOutcome {
  std::string name;
  std::string status;  // the record's status after the deploy; "deployed" when unreadable
};

class Manager {
 public:
  Manager(std::string stack_dir, DeployCallbacks& callbacks, const base::Clock& clock);

  const std::string& stack_dir() const { return stack_dir_; }
  DeployCallbacks& callbacks() { return callbacks_; }
  const base::Clock& clock() const { return clock_; }

  // Parses, checks the name, then under the stack's deploy lock validates, writes
  // "stack.yaml" and deploys. Errors: the parse error; "invalid stack name"; the reserved
  // prefix refusals (kStacksAPI only); the validation error; a network the stack may not join
  // (networks.h); file system errors; the deploy's.
  base::Result<DeployOutcome> DeployYAML(const Context& ctx, std::string_view yaml,
                                         DeployOrigin origin = DeployOrigin::kProject);

  // The directory of a stack whose name passed IsValidStackName.
  std::string StackDir(std::string_view name) const;
  // A Deployer of the stack that checks its caller holds the stack's deploy lock.
  Deployer DeployerFor(const std::string& name);

  // Stops and removes everything of the stack and its directory, under the stack's deploy
  // lock. A process of the stack (by its record or by the name the stack owns) that does not
  // stop fails the delete first ("stop process %q: ...") and keeps the stack; other cleanup
  // failures are skipped, and otherwise only the directory's removal fails.
  base::Status DeleteStack(const Context& ctx, const std::string& name);

  // Adds container `id` to (`stopped`) or removes it from the engine stops of stack `name`
  // (engine_stops.h), only while the stack's record names the container: one that a delete or
  // a new deploy ended meanwhile writes nothing, and none is written while a delete removes
  // the stack's directory.
  base::Status RecordEngineStop(const std::string& name, const std::string& id, bool stopped);

  // Marks every stack whose record still reads "deploying" (the node stopped during its
  // deploy) "failed" with the error "interrupted", and so its entries still "starting". Run at
  // start-up, before any deploy.
  void MarkInterruptedDeploys();

  // Once the engine may be asked (the part starts serving): every stack deployed through the
  // stacks API whose record MarkInterruptedDeploys marked is settled under its deploy lock. The
  // deploy is finished by deploying its stack file again (which first ends what the cut-short
  // deploy started, recorded or not), so the record says what runs; a stack whose file is not
  // the one the record was deployed from has what the record names ended and reads
  // "rolled_back" with the error "interrupted". Each outcome is logged. Project stacks are left
  // as marked: their project's deployment history tells of the interruption. Stops between
  // stacks once `ctx` is done.
  void SettleInterruptedDeploys(const Context& ctx);

  // At start-up, after the supervisor ended the process groups of the previous run: every entry
  // of a process service that a record still shows "running" or "starting" is marked "stopped",
  // and its stack with it (Reconcile), since no process of a previous run is supervised now.
  void MarkEndedProcesses();

  // The stack's record as LoadState reads it, brought in line with what runs (Reconcile over
  // the callbacks' probes) and saved when that changed it. While a deploy of the stack holds its
  // lock the record is returned as read.
  base::Result<State> LiveState(const std::string& name);

  // Summaries of every stack directory, in name order.
  base::Result<base::Json> ListStacks() const;

  // The stack's deploy lock (created on first use, never removed). Whatever deploys, stops,
  // rolls back or deletes the stack holds it.
  std::shared_ptr<DeployLock> DeploymentMutex(const std::string& name);

 private:
  void SettleInterruptedDeploy(const Context& ctx, const std::string& name);

  std::string stack_dir_;
  DeployCallbacks& callbacks_;
  const base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<DeployLock>> locks_ VT_GUARDED_BY(mu_);
  // Held while a deleted stack's directory is removed and while an engine stop is written into
  // a stack's directory, so neither write lands in a directory being removed. Brief: unlike the
  // deploy lock, it never makes a status read show the record unrefreshed.
  base::Mutex directory_mu_;
};

}  // namespace vt::stack
