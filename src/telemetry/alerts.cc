/*
 * Turns one telemetry snapshot into two separate results, a list of alerts and a list of gauge
 * samples. Neither function keeps state, so an alert depends on the given snapshot alone and is
 * gone with the first one below its limit. The list of history series is tied to the samples only
 * by the text of the names, so renaming a metric means changing both places.
 */
#include "telemetry/alerts.h"

namespace vt::telemetry {

// SamplesFromSnapshot writes each of these names, but the primary storage one only when the
// snapshot has a primary storage.
const std::vector<std::string> kHistorySeries = {
    "vantrell_host_cpu_usage_percent",
    "vantrell_host_memory_usage_percent",
    "vantrell_host_primary_storage_usage_percent",
    "vantrell_host_network_rx_bytes_per_second",
    "vantrell_host_network_tx_bytes_per_second",
    "vantrell_projects_running",
    "vantrell_process_heap_alloc_bytes",
};

std::vector<Alert> BuildAlerts(const Snapshot& s) {
  std::vector<Alert> out;
  // The CPU figure is judged only once its sample is marked ready. The higher limit is tested
  // first, so 92% gives one danger alert and no warning beside it.
  if (s.cpu.sample_status == "ready") {
    if (s.cpu.usage_percent >= 90) {
      out.push_back({"danger", "cpu", "Host CPU usage is critically high", "", "90%"});
    } else if (s.cpu.usage_percent >= 75) {
      out.push_back({"warning", "cpu", "Host CPU usage is elevated", "", "75%"});
    }
  }
  if (s.memory.used_percent >= 90) {
    out.push_back({"danger", "memory", "Host memory usage is critically high", "", "90%"});
  } else if (s.memory.used_percent >= 75) {
    out.push_back({"warning", "memory", "Host memory usage is elevated", "", "75%"});
  }
  // Each path is judged by itself and can add its own alert. The warning starts at 80 here, not
  // 75, so a path at 78% stays silent where memory would warn.
  for (const StoragePath& p : s.storage) {
    if (p.used_percent >= 90) {
      out.push_back({"danger", "storage", "Storage root is critically full", p.name, "90%"});
    } else if (p.used_percent >= 80) {
      out.push_back({"warning", "storage", "Storage root is filling up", p.name, "80%"});
    }
  }
  // Silent Docker telemetry matters only if some project is of the docker kind or running. The
  // break keeps it to one alert however many projects match.
  if (s.runtime.docker_status != "ok" && s.projects) {
    for (const ProjectResource& p : *s.projects) {
      if (p.kind == "docker" || p.status == "running") {
        out.push_back({"warning", "docker", "Docker runtime telemetry is unavailable", "", ""});
        break;
      }
    }
  }
  const auto& o = s.object_storage;
  // Storage that isn't configured raises nothing, and both "ok" and "healthy" count as good.
  if (o.configured && o.status != "ok" && o.status != "healthy") {
    out.push_back({"warning", "object_storage", "Object storage integration is degraded", "", ""});
  }
  return out;
}

std::vector<store::TelemetrySample> SamplesFromSnapshot(const Snapshot& s) {
  std::vector<store::TelemetrySample> out;
  // All samples of one call share the snapshot's timestamp, so their series line up.
  auto add = [&](const char* name, double value, std::map<std::string, std::string> labels = {}) {
    out.push_back({.timestamp = s.collected_at,
                   .name = name,
                   .labels = std::move(labels),
                   .value = value,
                   .count = 1,
                   .metric_type = "gauge",
                   .service = "vantrell"});
  };
  double rx = 0, tx = 0;
  // The rates are summed over the listed interfaces: 100 and 50 bytes per second give 150. Without
  // network data the two series still get a sample, of 0.
  if (s.network) {
    for (const NetworkInterface& n : *s.network) {
      rx += n.rx_bytes_per_second;
      tx += n.tx_bytes_per_second;
    }
  }
  add("vantrell_host_cpu_usage_percent", s.cpu.usage_percent);
  add("vantrell_host_memory_usage_percent", s.memory.used_percent);
  add("vantrell_host_memory_used_bytes", double(s.memory.used_bytes));
  add("vantrell_host_network_rx_bytes_per_second", rx);
  add("vantrell_host_network_tx_bytes_per_second", tx);
  add("vantrell_projects_total", double(s.capacity.projects_total));
  add("vantrell_projects_running", double(s.capacity.projects_running));
  add("vantrell_process_heap_alloc_bytes", double(s.process.heap_alloc_bytes));
  // Without a primary storage these two series get no sample at all, which leaves a gap and not a
  // 0.
  if (const auto& primary = s.capacity.primary_storage) {
    add("vantrell_host_primary_storage_usage_percent", primary->used_percent);
    add("vantrell_host_primary_storage_used_bytes", double(primary->used_bytes));
  }
  for (const StoragePath& p : s.storage) {
    // A path with no known size has no meaningful share in use, so it is left out.
    if (p.total_bytes == 0) continue;
    std::map<std::string, std::string> labels = {
        {"path", p.path}, {"kind", p.kind}, {"name", p.name}};
    add("vantrell_storage_path_usage_percent", p.used_percent, labels);
    // The labels are moved only in this last use; the call before needs its own copy.
    add("vantrell_storage_path_used_bytes", double(p.used_bytes), std::move(labels));
  }
  return out;
}

}  // namespace vt::telemetry
