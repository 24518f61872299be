/*
 * Keeps database records in memory and drives their containers through the Docker layer. The
 * constructor loads the records, then starts a background sweep for containers that no record
 * accounts for. Start and stop look a record up under mu_, call the engine, and change the status
 * only after it succeeds; a restart chains the two and waits between them without the lock.
 * Nothing here writes to the store, so persisting a change is left to the caller.
 */
#include "database/manager.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/thread.h"
#include "docker/database_containers.h"
#include "docker/registry.h"

namespace vt::database {
namespace {

using docker::Ctx;
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr std::string_view kContainerPrefix = "morvek-db-";
// Bounds the whole sweep, listing and removals together, since other operations wait on mu_
// meanwhile.
constexpr auto kSweepTimeout = std::chrono::seconds(15);
constexpr auto kReconcileTimeout = std::chrono::seconds(5);

// Ends the path in one slash, so that a prefix test respects directory borders: "/srv/db//"
// becomes "/srv/db/", which "/srv/db-old/x" does not start with.
std::string WithSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/";
}

// `root` and, when links lead elsewhere, the directory it resolves to: the engine may report a
// mount by either.
std::vector<std::string> RootForms(const std::string& root) {
  // An empty root must give no forms, because WithSlash would turn it into "/", under which every
  // absolute path lies.
  if (root.empty()) return {};
  std::vector<std::string> out{WithSlash(root)};
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(root, ec);
  if (!ec && WithSlash(resolved.string()) != out[0]) out.push_back(WithSlash(resolved.string()));
  return out;
}

base::Error PortInUse(int64_t port) {
  return base::AlreadyExists(fmt::format("port {} is already in use", port));
}

}  // namespace

std::string ContainerName(std::string_view database_name) {
  return std::string(kContainerPrefix) + std::string(database_name);
}

// Name and directory must both be free of records, because a true result leads to the container's
// removal. One mount in an unrecorded directory under the root is enough.
bool IsLeftover(const docker::ContainerState& c, const std::string& databases_root,
                const std::vector<Database>& records) {
  if (databases_root.empty() || !base::StartsWith(c.name, kContainerPrefix)) return false;
  const std::string name = c.name.substr(kContainerPrefix.size());
  if (name.empty()) return false;
  for (const Database& r : records) {
    if (r.name == name) return false;
  }
  const std::string root = WithSlash(databases_root);
  // With the root "/srv/db/", the source "/srv/db/x1/data" leaves "x1/data" and then the directory
  // "x1", which is compared with record ids, not names. The bare "/srv/db" fails the prefix test.
  for (const std::string& source : c.mount_sources) {
    const std::string clean = base::CleanPath(source);
    if (!base::StartsWith(clean, root)) continue;
    const std::string rest = clean.substr(root.size());
    const std::string dir = rest.substr(0, rest.find('/'));
    if (dir.empty() || dir == "." || dir == "..") continue;
    bool known = false;
    for (const Database& r : records) known |= r.id == dir;
    if (!known) return true;
  }
  return false;
}

std::string ReconciledStatus(const std::string& recorded, Presence presence) {
  // Only these two states follow the engine: "creating" stays as it is, and so does "removed",
  // even if a container runs.
  if (recorded != "running" && recorded != "stopped") return recorded;
  switch (presence) {
    case Presence::kGone:
      return std::string(kRemovedStatus);
    case Presence::kStopped:
      return "stopped";
    case Presence::kRunning:
      return "running";
    case Presence::kUnknown:
      break;
  }
  return recorded;
}

Manager::Manager(docker::Manager* docker, store::Querier* store, const base::Clock& clock,
                 Deadlines deadlines, std::string databases_root)
    : docker_(docker),
      clock_(clock),
      deadlines_(deadlines),
      databases_root_(std::move(databases_root)) {
  if (store != nullptr) {
    auto rows = store::ListDatabasesPaged(*store, 0, 0);
    if (!rows) {
      base::Logf("[database] failed to load databases from store: {}", rows.error().message());
    } else {
      for (auto& r : *rows) databases_[r.id] = std::make_shared<Database>(r);
      base::Logf("[database] loaded {} database record(s) from store", rows->size());
    }
  }
  if (docker_ != nullptr && !databases_root_.empty()) {
    // When no thread can be had the sweep is skipped (and counted); the next start does it.
    auto sweep =
        base::StartThread("database sweep", [this](std::stop_token stop) { SweepLeftovers(stop); });
    if (sweep) sweep_ = std::move(*sweep);
  }
}

std::vector<Database> Manager::RecordsLocked() const {
  std::vector<Database> out;
  out.reserve(databases_.size());
  for (const auto& [id, d] : databases_) out.push_back(*d);
  return out;
}

// Inspects the container because the decision needs its mount sources. At most one removal is
// attempted, and a failure is only logged, so a create carries on.
void Manager::RemoveLeftover(const Ctx& ctx, const std::string& name) {
  if (docker_ == nullptr) return;
  auto c = docker_->client().InspectContainer(ctx, ContainerName(name));
  if (!c) return;  // none, or the create's own step reports what the engine says
  const std::vector<Database> records = RecordsLocked();
  for (const std::string& root : RootForms(databases_root_)) {
    if (!IsLeftover(*c, root, records)) continue;
    base::Logf("[database] removing container {}, left behind without a database record", c->name);
    if (auto st = docker_->client().RemoveContainer(ctx, c->name, true); !st) {
      base::Logf("[database] warning: failed to remove container {}: {}", c->name,
                 st.error().message());
    }
    return;
  }
}

// Holds mu_ in write mode from the listing to the last removal. Otherwise a create in progress
// could have its container made but its record not yet in the map, and the sweep would take that
// container for a leftover.
void Manager::SweepLeftovers(std::stop_token stop) {
  base::WriterLock lock(mu_);
  const Ctx ctx = Ctx::Timeout(kSweepTimeout).WithCancel([stop] { return stop.stop_requested(); });
  auto list = docker_->client().ListContainers(ctx);
  if (!list) {
    base::Logf("[database] list containers for leftovers: {}", list.error().message());
    return;
  }
  for (const docker::ContainerInfo& info : *list) {
    if (stop.stop_requested()) return;
    if (!base::StartsWith(info.name, kContainerPrefix)) continue;
    RemoveLeftover(ctx, info.name.substr(kContainerPrefix.size()));
  }
}

// The record enters the map only at the end, so a failed create leaves none behind. On success
// `db` carries the new container id and status back to the caller.
base::Status Manager::CreateDatabase(Database& db, const std::string& password) {
  base::WriterLock lock(mu_);
  for (const auto& [id, d] : databases_) {
    if (d->name == db.name && d->type == db.type) {
      return base::AlreadyExists(
          fmt::format("database '{}' of type '{}' already exists", db.name, db.type));
    }
  }
  // A host port is one database's: a second container on it would fail to start.
  if (db.method == "docker" && db.port > 0) {
    for (const auto& [id, d] : databases_) {
      if (d->method == "docker" && d->port == db.port) return PortInUse(db.port);
    }
  }
  if (docker_ == nullptr) {
    db.status = "stopped";
  } else if (db.method == "docker") {
    // An image given in `db` wins over the default for its type. Both image checks precede any
    // engine call, so a refusal leaves nothing to undo.
    const std::string image =
        db.image.empty() ? std::string(docker::EngineFor(db.type).image) : db.image;
    if (image.empty()) return base::InvalidArgument("unsupported database type: " + db.type);
    VT_TRY(docker::ValidateImageRegistry(image));
    const Ctx ctx = Ctx::Timeout(deadlines_.create);
    // A create that the node's end cut short may have left its container under this name.
    RemoveLeftover(ctx, db.name);
    docker::DatabaseContainerConfig cfg{
        .name = db.name,
        .type = db.type,
        .image = image,
        .port = db.port,
        .env = docker::BuildDatabaseEnv(db.type, db.username, password, db.name),
        .command = docker::BuildDatabaseCommand(db.type, password),
        .data_dir = db.data_dir,
        .username = db.username,
        .owner_id = db.owner_id};
    auto id = docker::CreateDatabaseContainer(docker_->client(), ctx, cfg);
    if (!id) {
      // The new database is not in the map yet, so only the owner's other databases with
      // containers can keep the network here.
      RemoveOwnerNetworkIfUnused(db.owner_id);
      return base::Wrap(id.error(), "create container");
    }
    db.container_id = *id;
    // The cleanup after a failed start gets a fresh context, since the create deadline may be the
    // very thing that ran out.
    if (auto st = docker_->client().StartContainer(ctx, *id); !st) {
      (void)docker_->client().RemoveContainer(Ctx::Timeout(deadlines_.start), *id, true);
      RemoveOwnerNetworkIfUnused(db.owner_id);
      // The engine's words for a host port that something else holds.
      const std::string& why = st.error().message();
      if (why.find("port is already allocated") != std::string::npos ||
          why.find("address already in use") != std::string::npos) {
        base::Logf("[database] port {} of database {} is taken: {}", db.port, db.name, why);
        return PortInUse(db.port);
      }
      return base::Wrap(st.error(), "start container");
    }
    db.status = "running";
  }
  databases_[db.id] = std::make_shared<Database>(db);
  return base::Ok();
}

// Changes the record in memory only. A value of the wrong type, such as a "port" given as text, is
// passed over without an error.
base::Status Manager::UpdateDatabase(const std::string& id, const base::Json& changes) {
  base::WriterLock lock(mu_);
  auto it = databases_.find(id);
  if (it == databases_.end()) return base::NotFound("database not found");
  Database& d = *it->second;
  for (const auto& [key, v] : changes.items()) {
    if (key == "port" && v.is_number_integer()) d.port = v.get<int64_t>();
    if (key == "port" && v.is_number_float()) {
      // Only a whole number inside int64's range converts; anything else would be undefined.
      const double f = v.get<double>();
      // 5432.0 becomes 5432, while 5432.5 and infinity leave the port alone. The bound lies just
      // inside int64's limit of about 9.22e18.
      if (std::isfinite(f) && f == std::trunc(f) && f >= -9.0e18 && f <= 9.0e18) {
        d.port = static_cast<int64_t>(f);
      }
    }
    if (!v.is_string()) continue;
    if (key == "status") d.status = v.get<std::string>();
    if (key == "admin_ui") d.admin_ui = v.get<std::string>();
    if (key == "container_id") d.container_id = v.get<std::string>();
  }
  return base::Ok();
}

// A failed stop or removal is logged and the record goes all the same, so an engine error does not
// block the delete. A container that stays can later be removed as a leftover.
base::Status Manager::DeleteDatabase(const std::string& id) {
  base::WriterLock lock(mu_);
  auto it = databases_.find(id);
  if (it == databases_.end()) return base::NotFound("database not found");
  const Database& d = *it->second;
  if (HasContainer(d)) {
    // The engine kills the container once the grace period has passed; the call gets 15
    // seconds beyond it, so a stop the engine completes is not taken for a failure.
    auto stop = docker_->client().StopContainer(
        Ctx::Timeout(deadlines_.delete_grace + std::chrono::seconds(15)), d.container_id,
        deadlines_.delete_grace);
    if (!stop) {
      base::Logf("[database] warning: failed to stop database container {}: {}", d.id,
                 stop.error().message());
    }
    auto rm =
        docker_->client().RemoveContainer(Ctx::Timeout(deadlines_.start), d.container_id, true);
    if (!rm) {
      base::Logf("[database] warning: failed to remove database container {}: {}", d.id,
                 rm.error().message());
    }
  }
  // Taken before the erase, which drops the map's hold on the record behind `d`.
  const bool had_container = HasContainer(d);
  const std::string owner_id = d.owner_id;
  databases_.erase(it);
  // Must follow the erase, or the record being deleted would itself count as holding a container
  // and keep the network.
  if (had_container) RemoveOwnerNetworkIfUnused(owner_id);
  return base::Ok();
}

// Any doubt keeps the network: it goes only when no record of the owner has a container, the
// engine confirms the name and labels, and no container joins it.
void Manager::RemoveOwnerNetworkIfUnused(const std::string& owner_id) {
  for (const auto& [id, db] : databases_) {
    if (db->owner_id == owner_id && HasContainer(*db)) return;
  }
  const std::string network = docker::DatabaseNetworkName(owner_id);
  auto has = docker_->client().HasOwnedNetwork(Ctx::Timeout(deadlines_.start), network,
                                               docker::DatabaseNetworkLabels(owner_id));
  if (!has || !*has) return;
  // One of the owner's stacks may have joined it, running or stopped.
  auto held = docker_->client().ContainersOnNetwork(Ctx::Timeout(deadlines_.start), network);
  if (!held || !held->empty()) {
    base::Logf(
        "[database] the network {} stays: {}", network,
        held ? "containers still join it: " + base::Join(*held, ", ") : held.error().message());
    return;
  }
  if (auto st = docker_->client().RemoveNetwork(Ctx::Timeout(deadlines_.start), network); !st) {
    base::Logf("[database] the network {} stays: {}", network, st.error().message());
  }
}

std::map<std::string, std::string> Manager::Reconcile(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> changed;
  if (docker_ == nullptr) return changed;
  base::WriterLock lock(mu_);
  bool any = false;
  for (const std::string& id : ids) {
    auto it = databases_.find(id);
    any |= it != databases_.end() && HasContainer(*it->second);
  }
  if (!any) return changed;
  auto list = docker_->client().ListContainers(Ctx::Timeout(kReconcileTimeout));
  if (!list) {
    base::Logf("[database] list containers to reconcile: {}", list.error().message());
    return changed;
  }
  for (const std::string& id : ids) {
    auto it = databases_.find(id);
    if (it == databases_.end() || !HasContainer(*it->second)) continue;
    Database& d = *it->second;
    // The listing succeeded, so a container missing from it counts as gone. A failed listing has
    // already returned above, with no status touched.
    Presence p = Presence::kGone;
    for (const docker::ContainerInfo& c : *list) {
      // The recorded id may be a shortened one: "4f2a" matches a listed "4f2a91c0". HasContainer
      // has ruled out an empty id, which would match the first container listed.
      if (c.id != d.container_id && !base::StartsWith(c.id, d.container_id)) continue;
      p = c.state == "running" ? Presence::kRunning : Presence::kStopped;
      break;
    }
    const std::string next = ReconciledStatus(d.status, p);
    if (next == d.status) continue;
    base::Logf("[database] {}: the engine's container says {}, the record said {}", d.name, next,
               d.status);
    d.status = next;
    changed[id] = next;
  }
  return changed;
}

base::Status Manager::StartDatabase(const std::string& id) {
  base::WriterLock lock(mu_);
  auto it = databases_.find(id);
  if (it == databases_.end()) return base::NotFound("database not found");
  Database& d = *it->second;
  // Tested first because the record may still carry the id of the vanished container, which the
  // engine could not start.
  if (d.status == kRemovedStatus) {
    // Worded without "container", which the reply envelope takes for an engine error to hide.
    return base::FailedPrecondition(
        "the database was removed outside the node; delete it and create it again");
  }
  if (d.status == "running") return base::FailedPrecondition("database is already running");
  if (!HasContainer(d)) return base::Ok();
  auto st = docker_->client().StartContainer(Ctx::Timeout(deadlines_.start), d.container_id);
  if (!st) return base::Wrap(st.error(), "start container");
  d.status = "running";
  return base::Ok();
}

// By default the engine gets 30 seconds of grace and the call 45. If the engine reports an error,
// the status stays "running".
base::Status Manager::StopDatabase(const std::string& id) {
  base::WriterLock lock(mu_);
  auto it = databases_.find(id);
  if (it == databases_.end()) return base::NotFound("database not found");
  Database& d = *it->second;
  if (d.status != "running") return base::FailedPrecondition("database is not running");
  if (!HasContainer(d)) return base::Ok();
  auto st = docker_->client().StopContainer(
      Ctx::Timeout(deadlines_.stop_grace + std::chrono::seconds(15)), d.container_id,
      deadlines_.stop_grace);
  if (!st) return base::Wrap(st.error(), "stop container");
  d.status = "stopped";
  return base::Ok();
}

// StopDatabase and StartDatabase each take mu_ themselves, so holding it across them would
// deadlock. Other operations can run in between, which is why the record is looked up again after
// the stop.
base::Status Manager::RestartDatabase(const std::string& id) {
  VT_TRY(StopDatabase(id));
  Database copy;
  {
    base::ReaderLock lock(mu_);
    auto it = databases_.find(id);
    if (it == databases_.end()) return base::NotFound("database not found");
    copy = *it->second;
  }
  if (HasContainer(copy)) {
    const base::Clock::MonoTime deadline = clock_.Monotonic() + deadlines_.restart_wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Monotonic());
      auto st = docker_->client().InspectContainer(Ctx::Timeout(left), copy.container_id);
      // An inspect error also ends the wait; StartDatabase then meets the engine itself.
      if (!st || !st->running) break;
      const base::Clock::MonoTime next = clock_.Monotonic() + kPoll;
      // Gives up rather than sleep up to the deadline: with 150 ms left and a poll of 200 ms, the
      // error is returned at once and no start follows.
      if (next >= deadline) return base::Internal("container still running after stop");
      (void)clock_.SleepUntil(next, std::stop_token());
    }
  }
  return StartDatabase(id);
}

// Copies the record under a read lock and asks the engine after releasing it, so a slow answer
// does not block writers.
base::Result<base::Json> Manager::GetDatabaseStats(const std::string& id) {
  Database copy;
  {
    base::ReaderLock lock(mu_);
    auto it = databases_.find(id);
    if (it == databases_.end()) return base::NotFound("database not found");
    copy = *it->second;
  }
  base::Json out = {{"id", copy.id},     {"name", copy.name},
                    {"type", copy.type}, {"status", copy.status},
                    {"port", copy.port}, {"container_id", copy.container_id}};
  if (HasContainer(copy)) {
    auto st = docker_->GetContainerStats(Ctx::Background(), copy.container_id);
    // On an error the three usage fields are absent rather than zero, and the call still succeeds.
    if (st) {
      out["cpu_percent"] = st->cpu_percent;
      out["memory_bytes"] = st->memory_usage;
      out["memory_limit"] = st->memory_limit;
    }
  }
  return out;
}

}  // namespace vt::database
