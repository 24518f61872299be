// The Docker layer's manager as telemetry's container runtime. The manager outlives the adapter;
// thread-safe as the manager is.
#pragma once

#include <memory>

#include "docker/manager.h"
#include "telemetry/sources.h"

namespace vt::telemetry {

std::unique_ptr<DockerRuntime> DockerManagerRuntime(docker::Manager& manager);

}  // namespace vt::telemetry
