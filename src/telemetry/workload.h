// Workload collectors: one resource record per stored project (file sizes, container usage),
// the container runtime and store summary, the object-storage health and the hosting capacity.
// Like the host collectors they never fail: an unreadable source leaves defaults and a note.
// Stateless; called under the Service's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "store/projects.h"
#include "store/store.h"
#include "telemetry/snapshot.h"
#include "telemetry/sources.h"

namespace vt::telemetry {

inline constexpr int64_t kProjectScanLimit = 20000;

struct DirectorySizeResult {
  uint64_t bytes = 0;
  bool complete = true;
};

// Sum of the sizes of the non-directory entries under `dir`, depth first in lexical order,
// symbolic links not followed. More than `limit` entries (the directory itself counted; 0 or
// less: no limit) or a stop request ends the walk incomplete. An unreadable directory or a
// missing root fails with its error. A blank `dir` gives 0, complete.
base::Result<DirectorySizeResult> DirectorySize(const std::string& dir, int64_t limit,
                                                std::stop_token stop = {});

// Where a project's files are measured: its own absolute path, else the compose directory
// joined with its stack name, else nothing.
std::optional<std::string> ProjectStoragePath(const config::Config* cfg, const store::Project& p);

// Null without a store or when the listing fails (with a note).
std::optional<std::vector<ProjectResource>> CollectProjects(store::Querier* db,
                                                            const config::Config* cfg,
                                                            std::stop_token stop,
                                                            std::vector<std::string>& notes);
// Adds the container figures of `runtime` to `projects` in place.
RuntimeSummary CollectRuntime(store::Querier* db, DockerRuntime* runtime, std::stop_token stop,
                              std::optional<std::vector<ProjectResource>>& projects,
                              std::vector<std::string>& notes);
void AttachContainerStats(DockerRuntime& runtime, const std::vector<ContainerInfo>& containers,
                          std::vector<ProjectResource>& projects);
ObjectStorageSummary CollectObjectStorage(ObjectStorageHealth* source);
HostingCapacity CapacityFrom(store::Querier* db, const MemoryInfo& memory,
                             const std::vector<StoragePath>& storage,
                             const std::optional<std::vector<ProjectResource>>& projects,
                             const RuntimeSummary& runtime);

}  // namespace vt::telemetry
