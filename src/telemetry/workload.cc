/*
 * Gathers figures about projects, containers, object storage and hosting capacity from the store,
 * the container runtime and the file system. The steps build on each other: CollectProjects makes
 * the records, CollectRuntime adds container usage to those same records, and CapacityFrom reads
 * both results. A null store, runtime or health source is accepted and means that part is skipped.
 * Failures end up as default values, a status or a note, except in DirectorySize, which returns
 * its error for CollectProjects to put on the project concerned.
 */
#include "telemetry/workload.h"

#include <algorithm>
#include <chrono>

#include "base/dir_size.h"
#include "base/strings.h"
#include "store/database.h"
#include "store/domains.h"
#include "store/email.h"
#include "store/services.h"
#include "telemetry/host.h"

namespace vt::telemetry {
namespace {

// Applies to each container, and containers are asked one after another, so ten that do not answer
// can hold up a collection for about 20 seconds.
constexpr auto kStatsDeadline = std::chrono::seconds(2);
constexpr auto kObjectStorageDeadline = std::chrono::seconds(3);

// Plain substring match on name or id: stack "web" claims "web-1" and also "myweb-db". One
// container can therefore count towards several projects.
bool BelongsTo(const ContainerInfo& c, const std::string& stack) {
  return c.name.find(stack) != std::string::npos || c.id.find(stack) != std::string::npos;
}

}  // namespace

base::Result<DirectorySizeResult> DirectorySize(const std::string& dir, int64_t limit,
                                                std::stop_token stop) {
  const std::string root(base::TrimSpace(dir));
  if (root.empty()) return DirectorySizeResult{};
  base::DirSize size;
  // Only a real error leaves through VT_TRY. A walk cut short by the limit or a stop request
  // succeeds, with the bytes summed so far and complete set to false.
  VT_TRY(base::MeasureDir(root, {.max_entries = limit, .stop = std::move(stop)}, &size));
  return DirectorySizeResult{.bytes = size.bytes, .complete = size.complete};
}

std::optional<std::string> ProjectStoragePath(const config::Config* cfg, const store::Project& p) {
  // A relative source_ref does not qualify and falls through to the compose directory.
  if (p.source_type == "existing_path" && base::StartsWith(p.source_ref, "/")) return p.source_ref;
  if (cfg != nullptr && !cfg->compose_dir.empty() && !p.stack_name.empty()) {
    // Cleaning removes a doubled slash: "/opt/compose/" and "web" give "/opt/compose/web".
    return CleanPath(cfg->compose_dir + "/" + p.stack_name);
  }
  return std::nullopt;
}

std::optional<std::vector<ProjectResource>> CollectProjects(store::Querier* db,
                                                            const config::Config* cfg,
                                                            std::stop_token stop,
                                                            std::vector<std::string>& notes) {
  if (db == nullptr) return std::nullopt;
  auto listed = store::ListProjectsPaged(*db, 0, 0);
  if (!listed) {
    notes.push_back("project telemetry unavailable: " + NoteError(listed.error().message()));
    return std::nullopt;
  }
  std::vector<ProjectResource> out;
  out.reserve(listed->size());
  for (const store::Project& p : *listed) {
    ProjectResource r{.id = p.id,
                      .name = p.name,
                      .slug = p.slug,
                      .kind = p.kind,
                      .runtime = p.runtime,
                      .status = p.status,
                      .domain = p.domain,
                      .port = p.port,
                      .stack_name = p.stack_name};
    r.last_deployed_at = p.last_deployed_at;
    if (auto path = ProjectStoragePath(cfg, p)) {
      r.storage_path = *path;
      // The entry limit holds for each project separately. A failed scan marks only this project,
      // and the loop goes on, so each listed project gets a record.
      auto size = DirectorySize(*path, kProjectScanLimit, stop);
      if (!size) {
        r.note = "storage scan unavailable: " + NoteError(size.error().message());
      } else {
        r.storage_bytes = size->bytes;
        r.storage_complete = size->complete;
        if (!size->complete) r.note = "storage scan capped";
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

RuntimeSummary CollectRuntime(store::Querier* db, DockerRuntime* runtime, std::stop_token stop,
                              std::optional<std::vector<ProjectResource>>& projects,
                              std::vector<std::string>& notes) {
  RuntimeSummary r;
  if (db != nullptr) {
    // A failed count reads as 0 and leaves no note. For services this also makes CapacityFrom skip
    // the limits.
    r.services = store::CountServices(*db).value_or(0);
    r.databases = store::CountDatabases(*db).value_or(0);
    r.domains = store::CountDomains(*db).value_or(0);
    r.email_accounts = store::CountEmailAccounts(*db, "").value_or(0);
  }
  // Without a runtime the store counts are still returned, the Docker fields keep their
  // "unavailable" defaults, and no note is added.
  if (runtime == nullptr) return r;
  auto listed = runtime->ListContainerInfo(stop);
  if (!listed) {
    r.error = listed.error().message();
    notes.push_back("docker telemetry unavailable: " + NoteError(r.error));
    return r;
  }
  r.docker_available = true;
  r.docker_status = "ok";
  r.containers = int64_t(listed->size());
  // Counts the engine's running containers whether or not they belong to a project, so it can
  // differ from the sum over projects.
  r.running_containers = std::count_if(listed->begin(), listed->end(),
                                       [](const auto& c) { return c.state == "running"; });
  if (projects) AttachContainerStats(*runtime, *listed, *projects);
  return r;
}

void AttachContainerStats(DockerRuntime& runtime, const std::vector<ContainerInfo>& containers,
                          std::vector<ProjectResource>& projects) {
  for (ProjectResource& p : projects) {
    // An empty stack name must be skipped, since an empty string is found in any name and would
    // claim every container.
    if (p.stack_name.empty()) continue;
    for (const ContainerInfo& c : containers) {
      if (!BelongsTo(c, p.stack_name)) continue;
      ++p.containers;
      if (c.state != "running") continue;
      ++p.running_containers;
      auto stats = runtime.GetContainerStats(c.id, kStatsDeadline);
      // The container stays in both counts when its statistics fail; it just adds no processor or
      // memory usage.
      if (!stats) continue;
      p.cpu_percent += stats->cpu_percent;
      p.memory_bytes += stats->memory_usage;
    }
  }
}

ObjectStorageSummary CollectObjectStorage(ObjectStorageHealth* source) {
  ObjectStorageSummary o;
  if (source == nullptr) {
    o.status = "disabled";
    o.message = "object storage integration is not configured";
    return o;
  }
  // Set before the request, so a failing service shows as configured and degraded, with its
  // endpoint, and not as disabled.
  o.configured = true;
  o.endpoint = source->Endpoint();
  auto health = source->Health(kObjectStorageDeadline);
  if (!health) {
    o.status = "degraded";
    o.message = "object storage health request failed";
    return o;
  }
  // A service that answers without a status counts as "ok".
  o.status = health->status.empty() ? "ok" : health->status;
  o.storage = health->storage;
  o.resources = health->resources;
  return o;
}

HostingCapacity CapacityFrom(store::Querier* db, const MemoryInfo& memory,
                             const std::vector<StoragePath>& storage,
                             const std::optional<std::vector<ProjectResource>>& projects,
                             const RuntimeSummary& runtime) {
  HostingCapacity c;
  if (projects) {
    c.projects_total = int64_t(projects->size());
    for (const ProjectResource& p : *projects) {
      if (p.status == "running") ++c.projects_running;
      // Projects being deployed count as configured. Any other status, such as "x", adds to the
      // total only.
      if (p.status == "configured" || p.status == "deploying") ++c.projects_configured;
    }
  }
  if (!storage.empty()) {
    // The first root is taken as the primary one, so the order of the list matters. Free space is
    // that root's alone, not a sum: roots with 5 and 9 bytes free give 5.
    c.primary_storage = storage.front();
    c.available_storage_bytes = storage.front().free_bytes;
  }
  c.storage_roots = int64_t(storage.size());
  c.available_memory_bytes = memory.available_bytes;
  // The service count gathered earlier saves a listing when it is 0. If the listing itself fails,
  // both limits stay 0.
  if (db != nullptr && runtime.services > 0) {
    if (auto services = store::ListServicesPaged(*db, 0, 0)) {
      for (const store::Service& s : *services) {
        c.service_cpu_limit += s.cpu_limit;
        c.service_memory_limit_mb += s.memory_limit_mb;
      }
    }
  }
  return c;
}

}  // namespace vt::telemetry
