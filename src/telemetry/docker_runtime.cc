/*
 * Adapts the Docker manager to the container runtime interface that telemetry reads from. Each
 * call builds a Docker context, from the stop token for the listing and from the deadline for one
 * container's figures, and copies the fields telemetry needs into telemetry's own types. The
 * adapter holds a reference to the manager and no other state, and a failed call hands its error
 * to the caller.
 */
#include "telemetry/docker_runtime.h"

#include <chrono>

namespace vt::telemetry {
namespace {

class ManagerRuntime final : public DockerRuntime {
 public:
  explicit ManagerRuntime(docker::Manager& manager) : manager_(manager) {}

  base::Result<std::vector<ContainerInfo>> ListContainerInfo(std::stop_token stop) override {
    // The listing has no deadline of its own: only the collection's stop ends it early.
    const docker::Ctx ctx =
        docker::Ctx::Background().WithCancel([stop] { return stop.stop_requested(); });
    VT_ASSIGN_OR_RETURN(auto listed, manager_.ListContainerInfo(ctx));
    std::vector<ContainerInfo> out;
    out.reserve(listed.size());
    for (const docker::ContainerInfo& c : listed) {
      out.push_back({.id = c.id,
                     .name = c.name,
                     .image = c.image,
                     .state = c.state,
                     .health_status = c.health_status});
    }
    return out;
  }

  base::Result<ContainerStats> GetContainerStats(const std::string& id,
                                                 base::Duration deadline) override {
    // The cast cuts a finer duration toward zero, so a deadline below 1 ms would become a timeout
    // of 0.
    const auto ctx =
        docker::Ctx::Timeout(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
    VT_ASSIGN_OR_RETURN(docker::ContainerStats st, manager_.GetContainerStats(ctx, id));
    return ContainerStats{.cpu_percent = st.cpu_percent, .memory_usage = st.memory_usage};
  }

 private:
  docker::Manager& manager_;
};

}  // namespace

std::unique_ptr<DockerRuntime> DockerManagerRuntime(docker::Manager& manager) {
  return std::make_unique<ManagerRuntime>(manager);
}

}  // namespace vt::telemetry
