/*
 * Turns telemetry records into JSON and supplies the small pure helpers that rate age, usage and
 * paths. The overload for a whole Snapshot drives the rest: it hands each member record to its own
 * overload, and the lists to loops that build arrays. Missing data shows up in two ways: some keys
 * are left out, while network and projects stay present as null. The Freshness comes in as a
 * separate argument because it depends on the reader's clock, so one unchanged Snapshot can be
 * encoded many times.
 */
#include "telemetry/snapshot.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/strings.h"

namespace vt::telemetry {

Freshness FreshnessAt(base::Time collected_at, base::Time now) {
  // The cast drops fractions, so an age of 30.9 seconds counts as 30 and is still fresh; 31 is the
  // first stale value.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - collected_at).count();
  Freshness f;
  f.collected_at = collected_at;
  // A reading stamped later than now, as after a clock step backwards, gets age 0 and so counts as
  // fresh.
  f.age_seconds = age < 0 ? 0 : age;
  f.stale = f.age_seconds > 30;
  return f;
}

// Tests run from the highest bound down, so the first match wins: 89.99 is a warning, 90 is
// critical. Negative values and NaN fail each comparison and end as "unknown".
std::string_view UsageLevel(double percent) {
  if (percent >= 90) return "critical";
  if (percent >= 75) return "warning";
  if (percent > 0) return "ok";
  return "unknown";
}

double ClampPercent(double v) {
  // NaN needs its own test because it compares false with everything and would otherwise reach the
  // rounding. Positive infinity is caught here too, so it gives 0, not 100.
  if (std::isnan(v) || std::isinf(v) || v < 0) return 0;
  if (v > 100) return 100;
  // Scales to hundredths, rounds and scales back: 66.6666 becomes 6666.66, then 6667, then 66.67.
  return std::round(v * 100) / 100;
}

std::string CleanPath(std::string_view path) {
  path = base::TrimSpace(path);
  // Blank input returns before the lexical cleaning. The base:: qualifier matters: a plain
  // CleanPath would find this function again and recurse without end.
  return path.empty() ? "" : base::CleanPath(path);
}

base::Json ToJSON(const Freshness& f) {
  base::Json j;
  j["collected_at"] = base::TimeJSON(f.collected_at);
  j["age_seconds"] = f.age_seconds;
  j["stale"] = f.stale;
  j["source"] = kSource;
  return j;
}

namespace {

base::Json ToJSON(const HostInfo& h) {
  base::Json j;
  j["hostname"] = h.hostname;
  j["os"] = "linux";
  j["arch"] = "amd64";
  return j;
}

base::Json ToJSON(const CPUInfo& c) {
  base::Json j;
  j["cores"] = c.cores;
  j["usage_percent"] = c.usage_percent;
  // load1 decides for all three averages. Without it the keys are left out, so a reader can tell
  // an unavailable load from a load of 0.
  if (c.load1) {
    j["load1"] = *c.load1;
    j["load5"] = c.load5.value_or(0);
    j["load15"] = c.load15.value_or(0);
  }
  j["status"] = c.status;
  j["sample_status"] = c.sample_status;
  return j;
}

base::Json ToJSON(const MemoryInfo& m) {
  base::Json j;
  j["total_bytes"] = m.total_bytes;
  j["used_bytes"] = m.used_bytes;
  j["available_bytes"] = m.available_bytes;
  j["used_percent"] = m.used_percent;
  j["status"] = m.status;
  return j;
}

base::Json ToJSON(const NetworkInterface& n) {
  base::Json j;
  j["name"] = n.name;
  j["rx_bytes"] = n.rx_bytes;
  j["tx_bytes"] = n.tx_bytes;
  j["rx_bytes_per_second"] = n.rx_bytes_per_second;
  j["tx_bytes_per_second"] = n.tx_bytes_per_second;
  if (!n.oper_state.empty()) j["oper_state"] = n.oper_state;
  // Written only when true; an absent key means false.
  if (n.mesh_candidate) j["mesh_candidate"] = true;
  return j;
}

base::Json ToJSON(const ProcessInfo& p) {
  base::Json j;
  j["pid"] = p.pid;
  j["uptime_seconds"] = p.uptime_seconds;
  j["threads"] = p.threads;
  j["heap_alloc_bytes"] = p.heap_alloc_bytes;
  j["heap_sys_bytes"] = p.heap_sys_bytes;
  j["sys_bytes"] = p.sys_bytes;
  j["gc_runs"] = p.gc_runs;
  // A count of 0 is left out rather than reported as a number.
  if (p.open_fds != 0) j["open_fds"] = p.open_fds;
  return j;
}

base::Json ToJSON(const RuntimeSummary& r) {
  base::Json j;
  j["docker_available"] = r.docker_available;
  j["docker_status"] = r.docker_status;
  j["containers"] = r.containers;
  j["running_containers"] = r.running_containers;
  j["services"] = r.services;
  j["databases"] = r.databases;
  j["domains"] = r.domains;
  j["email_accounts"] = r.email_accounts;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

base::Json ToJSON(const ObjectStorageSummary& o) {
  base::Json j;
  j["configured"] = o.configured;
  if (!o.endpoint.empty()) j["endpoint"] = o.endpoint;
  j["status"] = o.status;
  if (!o.message.empty()) j["message"] = o.message;
  if (o.storage) j["storage"] = *o.storage;
  if (o.resources) j["resources"] = *o.resources;
  return j;
}

}  // namespace

// Used twice in the full document: for each entry of the storage list and for the primary storage
// inside the capacity record.
base::Json ToJSON(const StoragePath& s) {
  base::Json j;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["path"] = s.path;
  j["exists"] = s.exists;
  j["total_bytes"] = s.total_bytes;
  j["used_bytes"] = s.used_bytes;
  j["free_bytes"] = s.free_bytes;
  j["used_percent"] = s.used_percent;
  j["status"] = s.status;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.primary) j["primary"] = true;
  return j;
}

base::Json ToJSON(const ProjectResource& p) {
  base::Json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["slug"] = p.slug;
  j["kind"] = p.kind;
  j["runtime"] = p.runtime;
  j["status"] = p.status;
  j["domain"] = p.domain;
  j["port"] = p.port;
  j["stack_name"] = p.stack_name;
  if (!p.storage_path.empty()) j["storage_path"] = p.storage_path;
  j["storage_bytes"] = p.storage_bytes;
  // Written even when true, because storage_bytes is only a partial sum when this is false.
  j["storage_complete"] = p.storage_complete;
  j["containers"] = p.containers;
  j["running_containers"] = p.running_containers;
  j["cpu_percent"] = p.cpu_percent;
  j["memory_bytes"] = p.memory_bytes;
  if (p.last_deployed_at) j["last_deployed_at"] = base::TimeJSON(*p.last_deployed_at);
  if (!p.note.empty()) j["note"] = p.note;
  return j;
}

base::Json ToJSON(const HostingCapacity& c) {
  base::Json j;
  j["projects_total"] = c.projects_total;
  j["projects_running"] = c.projects_running;
  j["projects_configured"] = c.projects_configured;
  j["service_cpu_limit"] = c.service_cpu_limit;
  j["service_memory_limit_mb"] = c.service_memory_limit_mb;
  if (c.primary_storage) j["primary_storage"] = ToJSON(*c.primary_storage);
  j["available_memory_bytes"] = c.available_memory_bytes;
  j["available_storage_bytes"] = c.available_storage_bytes;
  j["storage_roots"] = c.storage_roots;
  return j;
}

base::Json ToJSON(const Alert& a) {
  base::Json j;
  j["level"] = a.level;
  j["signal"] = a.signal;
  j["message"] = a.message;
  if (!a.resource.empty()) j["resource"] = a.resource;
  if (!a.threshold.empty()) j["threshold"] = a.threshold;
  return j;
}

base::Json AlertsJSON(const std::vector<Alert>& alerts) {
  // Starts as an explicit array because a default-constructed Json is null, and an empty alert
  // list would then encode as null instead of [].
  base::Json out = base::Json::array();
  for (const Alert& a : alerts) out.push_back(ToJSON(a));
  return out;
}

base::Json ProjectsJSON(const std::optional<std::vector<ProjectResource>>& projects) {
  // Null says the projects could not be read; an empty vector goes on to give [], which says there
  // are none.
  if (!projects) return nullptr;
  base::Json out = base::Json::array();
  for (const ProjectResource& p : *projects) out.push_back(ToJSON(p));
  return out;
}

base::Json ToJSON(const Snapshot& s, const Freshness& f) {
  base::Json j;
  j["collected_at"] = base::TimeJSON(s.collected_at);
  // The freshness carries a collected_at of its own, so the caller must compute f from this same
  // Snapshot or the two times will disagree.
  j["freshness"] = ToJSON(f);
  j["host"] = ToJSON(s.host);
  j["cpu"] = ToJSON(s.cpu);
  j["memory"] = ToJSON(s.memory);
  base::Json storage = base::Json::array();
  for (const StoragePath& p : s.storage) storage.push_back(ToJSON(p));
  j["storage"] = std::move(storage);
  if (s.network) {
    base::Json net = base::Json::array();
    for (const NetworkInterface& n : *s.network) net.push_back(ToJSON(n));
    j["network"] = std::move(net);
  } else {
    j["network"] = nullptr;
  }
  j["process"] = ToJSON(s.process);
  j["runtime"] = ToJSON(s.runtime);
  j["capacity"] = ToJSON(s.capacity);
  j["projects"] = ProjectsJSON(s.projects);
  j["object_storage"] = ToJSON(s.object_storage);
  j["alerts"] = AlertsJSON(s.alerts);
  // Unlike alerts, which appear even as an empty list, notes are left out when there are none.
  if (!s.notes.empty()) j["notes"] = s.notes;
  return j;
}

}  // namespace vt::telemetry
