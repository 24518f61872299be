// The names a stack's services own on the host, whatever its state record says: the container
// of a "docker" service, the container of a "static" site and the supervised process of a
// process service. A redeploy, a stop and a delete end what runs under these names too, so a
// workload that a cut-short deploy never recorded is not left behind. Pure functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "stack/stack_file.h"

namespace vt::stack {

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
