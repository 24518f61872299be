// The names a stack's services own on the host, whatever its state record says: the container
// of a "docker" service, the container of a "static" site and the supervised process of a
// process service. A redeploy, a stop and a delete end what runs under these names too, so a
// workload that a cut-short deploy never recorded is not left behind. Since two stacks can
// arrive at one container name (stack "a-b" service "c", stack "a" service "b-c"), every
// container the node makes for a stack carries labels naming its stack and service, and a name
// is only acted on when its labels say it is that stack's. Pure functions.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stack/stack_file.h"

namespace vt::stack {

// Names and networks that belong to project deployments.
inline constexpr std::string_view kProjectStackPrefix = "project-";
inline constexpr std::string_view kOwnedNetworkPrefix = "mv_proj_";

// The labels naming who a container or network was made for.
inline constexpr std::string_view kStackLabel = "morvek.stack";
inline constexpr std::string_view kServiceLabel = "morvek.stack-service";
inline constexpr std::string_view kProjectLabel = "morvek.project";

inline std::vector<std::pair<std::string, std::string>> ContainerLabels(std::string_view stack,
                                                                        std::string_view service) {
  return {{std::string(kStackLabel), std::string(stack)},
          {std::string(kServiceLabel), std::string(service)}};
}

// True when container labels say the container is `service` of `stack`.
inline bool LabelsNameService(const std::map<std::string, std::string>& labels,
                              std::string_view stack, std::string_view service) {
  auto s = labels.find(std::string(kStackLabel));
  auto v = labels.find(std::string(kServiceLabel));
  return s != labels.end() && v != labels.end() && s->second == stack && v->second == service;
}

inline std::string DockerContainerName(std::string_view stack, std::string_view service) {
  return fmt::format("stack-{}-{}", stack, service);
}

inline std::string StaticContainerName(std::string_view stack, std::string_view service) {
  return fmt::format("stack-{}-static-{}", stack, service);
}

// The supervisor's identifier of a process service.
inline std::string ProcessServiceID(std::string_view stack, std::string_view service) {
  return fmt::format("stack-{}-{}", stack, service);
}

// What a service of `type` owns: a container name for "docker" and "static", a process
// identifier for the process types, "" for anything else or for names that may not become
// host names.
inline std::string OwnedRef(std::string_view stack, std::string_view service,
                            std::string_view type) {
  if (!IsValidStackName(stack) || !IsValidStackName(service)) return "";
  if (type == "docker") return DockerContainerName(stack, service);
  if (type == "static") return StaticContainerName(stack, service);
  if (IsProcessType(type)) return ProcessServiceID(stack, service);
  return "";
}

}  // namespace vt::stack
