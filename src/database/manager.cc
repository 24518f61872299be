#include "database/manager.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "docker/database_containers.h"
#include "docker/registry.h"

namespace vt::database {
namespace {

using docker::Ctx;
constexpr auto kPoll = std::chrono::milliseconds(200);

}  // namespace

Manager::Manager(docker::Manager* docker, store::Querier* store, const base::Clock& clock,
                 Deadlines deadlines)
    : docker_(docker), clock_(clock), deadlines_(deadlines) {
  if (store == nullptr) return;
  auto rows = store::ListDatabasesPaged(*store, 0, 0);
  if (!rows) {
    base::Logf("[database] failed to load databases from store: {}", rows.error().message());
    return;
  }
  for (auto& r : *rows) databases_[r.id] = std::make_shared<Database>(r);
  base::Logf("[database] loaded {} database record(s) from store", rows->size());
}

base::Status Manager::CreateDatabase(Database& db, const std::string& password) {
  std::unique_lock lock(mu_);
  for (const auto& [id, d] : databases_) {
    if (d->name == db.name && d->type == db.type) {
      return base::AlreadyExists(
          fmt::format("database '{}' of type '{}' already exists", db.name, db.type));
    }
  }
  if (docker_ == nullptr) {
    db.status = "stopped";
  } else if (db.method == "docker") {
    const std::string image =
        db.image.empty() ? std::string(docker::EngineFor(db.type).image) : db.image;
    if (image.empty()) return base::InvalidArgument("unsupported database type: " + db.type);
    VT_TRY(docker::ValidateImageRegistry(image));
    const Ctx ctx = Ctx::Timeout(deadlines_.create);
    docker::DatabaseContainerConfig cfg{
        .name = db.name,
        .type = db.type,
        .image = image,
        .port = db.port,
        .env = docker::BuildDatabaseEnv(db.type, db.username, password, db.name),
        .command = docker::BuildDatabaseCommand(db.type, password),
        .data_dir = db.data_dir,
        .username = db.username};
    auto id = docker::CreateDatabaseContainer(docker_->client(), ctx, cfg);
    if (!id) return base::Wrap(id.error(), "create container");
    db.container_id = *id;
    if (auto st = docker_->client().StartContainer(ctx, *id); !st) {
      (void)docker_->client().RemoveContainer(Ctx::Timeout(deadlines_.start), *id, true);
      return base::Wrap(st.error(), "start container");
    }
    db.status = "running";
  }
  databases_[db.id] = std::make_shared<Database>(db);
  return base::Ok();
}

base::Status Manager::UpdateDatabase(const std::string& id, const base::Json& changes) {
  std::unique_lock lock(mu_);
  auto it = databases_.find(id);
  if (it == databases_.end()) return base::NotFound("database not found");
  Database& d = *it->second;
  for (const auto& [key, v] : changes.items()) {
    if (key == "port" && v.is_number_integer()) d.port = v.get<int64_t>();
    if (key == "port" && v.is_number_float()) {
      // Only a whole number inside int64's range converts; anything else would be undefined.
      const double f = v.get<double>();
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

base::Status Manager::DeleteDatabase(const std::string& id) {
  std::unique_lock lock(mu_);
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
  databases_.erase(it);
  return base::Ok();
}

base::Status Manager::StartDatabase(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = databases_.find(id);
  if (it == databases_.end()) return base::NotFound("database not found");
  Database& d = *it->second;
  if (d.status == "running") return base::FailedPrecondition("database is already running");
  if (!HasContainer(d)) return base::Ok();
  auto st = docker_->client().StartContainer(Ctx::Timeout(deadlines_.start), d.container_id);
  if (!st) return base::Wrap(st.error(), "start container");
  d.status = "running";
  return base::Ok();
}

base::Status Manager::StopDatabase(const std::string& id) {
  std::unique_lock lock(mu_);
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

base::Status Manager::RestartDatabase(const std::string& id) {
  VT_TRY(StopDatabase(id));
  Database copy;
  {
    std::shared_lock lock(mu_);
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
      if (!st || !st->running) break;
      const base::Clock::MonoTime next = clock_.Monotonic() + kPoll;
      if (next >= deadline) return base::Internal("container still running after stop");
      (void)clock_.SleepUntil(next, std::stop_token());
    }
  }
  return StartDatabase(id);
}

base::Result<base::Json> Manager::GetDatabaseStats(const std::string& id) {
  Database copy;
  {
    std::shared_lock lock(mu_);
    auto it = databases_.find(id);
    if (it == databases_.end()) return base::NotFound("database not found");
    copy = *it->second;
  }
  base::Json out = {{"id", copy.id},     {"name", copy.name},
                    {"type", copy.type}, {"status", copy.status},
                    {"port", copy.port}, {"container_id", copy.container_id}};
  if (HasContainer(copy)) {
    auto st = docker_->GetContainerStats(Ctx::Background(), copy.container_id);
    if (st) {
      out["cpu_percent"] = st->cpu_percent;
      out["memory_bytes"] = st->memory_usage;
      out["memory_limit"] = st->memory_limit;
    }
  }
  return out;
}

}  // namespace vt::database
