// The telemetry reading: one Snapshot of the host and its workloads with its member records,
// written to JSON in the members' declared order. A published Snapshot is immutable and shared
// (std::shared_ptr<const Snapshot>); its freshness is computed per reader, so the encoding of a
// reply or a stream event needs no lock. The helpers below are pure and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace vt::telemetry {

inline constexpr std::string_view kSource = "vantrell-native";

struct Freshness {
  base::Time collected_at;
  int64_t age_seconds = 0;
  bool stale = false;
};

struct HostInfo {
  std::string hostname;
};

struct CPUInfo {
  int64_t cores = 0;
  double usage_percent = 0;
  std::optional<double> load1, load5, load15;  // all three or none
  std::string status = "unknown";
  std::string sample_status = "unavailable";
};

struct MemoryInfo {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  double used_percent = 0;
  std::string status;
};

struct StoragePath {
  std::string name, kind, path;
  bool exists = false;
  uint64_t total_bytes = 0, used_bytes = 0, free_bytes = 0;
  double used_percent = 0;
  std::string status;
  std::string error;
  bool primary = false;
};

struct NetworkInterface {
  std::string name;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  double rx_bytes_per_second = 0, tx_bytes_per_second = 0;
  std::string oper_state;
  bool mesh_candidate = false;
};

struct ProcessInfo {
  int64_t pid = 0;
  int64_t uptime_seconds = 0;
  int64_t threads = 1;  // concurrent tasks: the process's threads
  uint64_t heap_alloc_bytes = 0;
  uint64_t heap_sys_bytes = 0;
  uint64_t sys_bytes = 0;
  uint32_t gc_runs = 0;  // the allocator has no collection cycles: always 0
  int64_t open_fds = 0;
};

struct ProjectResource {
  std::string id, name, slug, kind, runtime, status, domain;
  int64_t port = 0;
  std::string stack_name;
  std::string storage_path;
  uint64_t storage_bytes = 0;
  bool storage_complete = true;
  int64_t containers = 0, running_containers = 0;
  double cpu_percent = 0;
  uint64_t memory_bytes = 0;
  std::optional<base::Time> last_deployed_at;
  std::string note;
};

struct RuntimeSummary {
  bool docker_available = false;
  std::string docker_status = "unavailable";
  int64_t containers = 0, running_containers = 0;
  int64_t services = 0, databases = 0, domains = 0, email_accounts = 0;
  std::string error;
};

struct HostingCapacity {
  int64_t projects_total = 0, projects_running = 0, projects_configured = 0;
  double service_cpu_limit = 0;
  int64_t service_memory_limit_mb = 0;
  std::optional<StoragePath> primary_storage;
  uint64_t available_memory_bytes = 0;
  uint64_t available_storage_bytes = 0;
  int64_t storage_roots = 0;
};

struct ObjectStorageSummary {
  bool configured = false;
  std::string endpoint;
  std::string status;
  std::string message;
  std::optional<base::Json> storage, resources;
};

struct Alert {
  std::string level, signal, message, resource, threshold;
};

struct Snapshot {
  base::Time collected_at;
  HostInfo host;
  CPUInfo cpu;
  MemoryInfo memory;
  std::vector<StoragePath> storage;
  std::optional<std::vector<NetworkInterface>> network;  // null: unreadable or no interface
  ProcessInfo process;
  RuntimeSummary runtime;
  HostingCapacity capacity;
  std::optional<std::vector<ProjectResource>> projects;  // null: no store or listing failed
  ObjectStorageSummary object_storage;
  std::vector<Alert> alerts;
  std::vector<std::string> notes;
};

// The freshness of a reading taken at `collected_at`, seen at `now`: whole seconds of age
// (negative counts as 0), stale beyond 30 seconds.
Freshness FreshnessAt(base::Time collected_at, base::Time now);

// "critical" from 90, "warning" from 75, "ok" above 0, "unknown" at 0.
std::string_view UsageLevel(double percent);
// 0 for NaN, infinities and negatives; 100 above 100; else rounded to two decimals, halves
// away from zero.
double ClampPercent(double v);
// Trimmed and lexically cleaned ("//a/./b/../c/" -> "/a/c"); "" stays "".
std::string CleanPath(std::string_view path);

base::Json ToJSON(const Freshness& f);
base::Json ToJSON(const StoragePath& s);
base::Json ToJSON(const ProjectResource& p);
base::Json ToJSON(const HostingCapacity& c);
base::Json ToJSON(const Alert& a);
base::Json AlertsJSON(const std::vector<Alert>& alerts);  // always a list
base::Json ProjectsJSON(const std::optional<std::vector<ProjectResource>>& projects);
// The whole document, with the freshness of this reader.
base::Json ToJSON(const Snapshot& s, const Freshness& f);

}  // namespace vt::telemetry
