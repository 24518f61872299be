// The managed databases: every record in memory, keyed by id, loaded once from the store, and
// the containers of the method "docker" driven through the Docker layer. One read-write lock
// guards the map and its records; create, update, delete, start and stop hold it in write mode
// for their whole run, Docker calls included, so one database operation runs at a time. The
// Docker manager (may be null) and the store outlive the manager.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "docker/manager.h"
#include "store/database.h"

namespace vt::database {

using Database = store::DatabaseRecord;

// How long the container steps may take.
struct Deadlines {
  std::chrono::milliseconds create{60000};  // create and first start
  std::chrono::milliseconds start{30000};
  std::chrono::milliseconds stop_grace{30000};  // the engine kills after this
  std::chrono::milliseconds delete_grace{10000};
  std::chrono::milliseconds restart_wait{30000};  // for the stopped container to go down
};

// The container name of a managed database.
std::string ContainerName(std::string_view database_name);

// True when `c` is a container this node left behind for a database it holds no record of: it
// bears the database container name, a mount of it lies strictly inside `databases_root` (the
// node's own tree of database data directories, "<data dir>/databases"), and neither its name
// nor that directory belongs to one of `records`.
bool IsLeftover(const docker::ContainerState& c, const std::string& databases_root,
                const std::vector<Database>& records);

// What the engine says of a database's container, and the status the record takes from it: a
// container removed behind the node's back makes the record "removed" (kRemovedStatus), one
// that exited makes "running" "stopped", one started again makes "stopped" "running"; an
// engine that could not be asked leaves the record as it is.
enum class Presence { kRunning, kStopped, kGone, kUnknown };
inline constexpr std::string_view kRemovedStatus = "removed";
std::string ReconciledStatus(const std::string& recorded, Presence presence);

class Manager {
 public:
  // The restart's wait for a stopped container polls on `clock`, which must outlive the manager.
  // With a Docker layer and a `databases_root`, the containers that a create cut short left
  // behind are removed (IsLeftover): all of them by a task started here, and the one of a name
  // again when a database of that name is created.
  Manager(docker::Manager* docker, store::Querier* store, const base::Clock& clock,
          Deadlines deadlines = {}, std::string databases_root = "");

  // Adds the record (a container of its engine created and started for "docker"). Errors:
  // "database '%s' of type '%s' already exists", "unsupported database type: %s", the
  // allow-list's message, "create container: %v", "start container: %v".
  base::Status CreateDatabase(Database& db, const std::string& password);
  // `port` (a whole number), `status`, `admin_ui`, `container_id` (texts); others ignored.
  base::Status UpdateDatabase(const std::string& id, const base::Json& changes);
  base::Status DeleteDatabase(const std::string& id);
  base::Status StartDatabase(const std::string& id);
  base::Status StopDatabase(const std::string& id);
  // Stop, wait until the container no longer runs (inspect, bounded), start.
  base::Status RestartDatabase(const std::string& id);
  base::Result<base::Json> GetDatabaseStats(const std::string& id);

  // Brings the records of `ids` in line with the engine (ReconciledStatus), with one listing of
  // the engine's containers; gives the id and new status of each record that changed, which
  // the caller writes to the store. Nothing without a Docker layer or when the engine does not
  // answer.
  std::map<std::string, std::string> Reconcile(const std::vector<std::string>& ids);

 private:
  bool HasContainer(const Database& db) const {
    return db.method == "docker" && !db.container_id.empty() && docker_ != nullptr;
  }

  // Removes the container named for `name` when it is a leftover.
  void RemoveLeftover(const docker::Ctx& ctx, const std::string& name) VT_REQUIRES(mu_);
  // Removes the network of `owner_id`'s databases once none of theirs holds a container here,
  // so that owners who had databases once do not keep the engine's address pools: the engine
  // has room for about thirty networks. A network that another container still joins (one of
  // the owner's stacks) stays, and is logged.
  void RemoveOwnerNetworkIfUnused(const std::string& owner_id) VT_REQUIRES(mu_);
  // Removes every leftover database container. Takes mu_.
  void SweepLeftovers(std::stop_token stop);
  std::vector<Database> RecordsLocked() const VT_REQUIRES_SHARED(mu_);

  docker::Manager* docker_;
  const base::Clock& clock_;
  Deadlines deadlines_;
  const std::string databases_root_;
  base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Database>> databases_ VT_GUARDED_BY(mu_);
  std::jthread sweep_;  // last: stopped and joined before the members it uses go
};

}  // namespace vt::database
