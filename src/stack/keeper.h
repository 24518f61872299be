// ContainerKeeper: starts the bind-mounting containers of running stacks again after they exit,
// in place of the engine's restart policy (such containers are created without one). The engine
// resolves a bind source afresh at every start, so each start goes through the Docker client,
// which checks every mount source right before it (docker/client.h); a start it refuses marks
// the service "failed" with the reason in the stack's record. It follows the engine's container
// events, and at every (re)connection to the engine (the node's start, the engine's restart)
// starts each such container of a running record that does not run (and every 30 seconds
// besides, should an event have been missed; it also takes over the restarts
// of a stack's container that still has the engine's policy). A container stopped or
// killed through the engine is left stopped, like the engine's "unless-stopped", and that stop
// is written down in the stack's directory at once, so a restart of the node does not undo it.
// Thread-safe; owns two threads between Start and Stop. The manager and the client outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vt::docker {
class Client;
}

namespace vt::stack {

class Manager;

class ContainerKeeper {
 public:
  ContainerKeeper(Manager& manager, docker::Client& docker, const base::Clock& clock);
  ~ContainerKeeper();

  void Start();
  // Ends both threads; a start that runs finishes first. Idempotent.
  void Stop();

 private:
  struct Pending {
    base::Clock::MonoTime due;
  };
  struct History {
    base::Clock::MonoTime last_start{};
    base::Duration delay{};
  };

  void Watch(std::stop_token stop);
  void Work(std::stop_token stop);
  // Reads one connection's events until it ends; false when it could not be opened.
  bool Follow(std::stop_token stop);
  void OnEvent(const std::string& line);
  // Every container of a running record that the node restarts and that does not run.
  void Sweep(std::stop_token stop);
  // Queues a start of `id` after its backoff.
  void Schedule(const std::string& id);
  // Starts `id` again when its record still wants it running; records a refusal.
  void Revive(const std::string& id);
  // Adds container `id` to (or, `stopped` false, removes it from) its stack's engine stops
  // (engine_stops.h), so the stop outlasts a restart of the node; waits while a delete removes
  // the stack's directory.
  void RecordEngineStop(const std::string& id, bool stopped);

  Manager& manager_;
  docker::Client& docker_;
  const base::Clock& clock_;

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Pending> pending_ VT_GUARDED_BY(mu_);  // Container id -> due start.
  std::map<std::string, History> history_ VT_GUARDED_BY(mu_);
  uint64_t scheduled_ VT_GUARDED_BY(mu_) = 0;  // Entries queued so far.
  // Container id -> when a kill event came, its exit not seen yet.
  std::map<std::string, base::Clock::MonoTime> kill_seen_ VT_GUARDED_BY(mu_);
  // Containers whose last exit was asked for (until they start or go).
  std::set<std::string> stopped_on_request_ VT_GUARDED_BY(mu_);
  std::jthread watcher_;
  std::jthread worker_;
};

}  // namespace vt::stack
