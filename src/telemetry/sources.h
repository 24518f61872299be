// The two narrow interfaces through which telemetry reads other subsystems: the container
// runtime (the Docker layer) and the object-storage health source. Implementations must be
// safe to call from the collector task and request threads at once.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::telemetry {

struct ContainerInfo {
  std::string id, name, image;
  std::string state;  // "running" for a running container
  std::string health_status;
};

struct ContainerStats {
  double cpu_percent = 0;     // all processors together
  uint64_t memory_usage = 0;  // bytes
};

class DockerRuntime {
 public:
  virtual ~DockerRuntime() = default;
  // Every container, in the engine's order. `stop` ends a call early where the runtime can.
  virtual base::Result<std::vector<ContainerInfo>> ListContainerInfo(std::stop_token stop) = 0;
  // One-shot statistics, given up after `deadline`.
  virtual base::Result<ContainerStats> GetContainerStats(const std::string& id,
                                                         base::Duration deadline) = 0;
};

struct ObjectStorageHealthReport {
  std::string status;
  std::optional<base::Json> storage, resources;  // free-form, as the service sent them
};

class ObjectStorageHealth {
 public:
  virtual ~ObjectStorageHealth() = default;
  virtual std::string Endpoint() const = 0;
  // The service's health, given up after `deadline`.
  virtual base::Result<ObjectStorageHealthReport> Health(base::Duration deadline) = 0;
};

}  // namespace vt::telemetry
