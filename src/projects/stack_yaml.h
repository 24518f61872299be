// The stack file generated for a project: one container service named "web" built from the
// project's kind (its builder image with the build and start commands, the static image over the
// project's files, or the project's own image), its ports, limits, network and mounts, and a
// domain entry when the project has a domain. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/isolation.h"

namespace vt::projects {

// The registry allow-list's check of an image reference.
using ImageCheck = std::function<base::Status(std::string_view image)>;

// The builder image of a language kind ("node:20-alpine" for "nodejs"); "" for other kinds.
std::string_view BuilderImage(std::string_view kind);
inline constexpr std::string_view kStaticImage = "nginx:alpine";

// "sh -c 'cd /app && BUILD && START'" (or without the build step when it is empty), with every
// single quote of the script written so the shell word stays one word.
std::string ContainerCommand(std::string_view build_command, std::string_view start_command);

// What one deployment asks of its stack file.
struct StackSpec {
  std::string kind;
  std::string domain;  // "" for none
  std::string source_type;
  std::string source_ref;
  std::string stack_name;
  int64_t host_port = 0;
  int64_t container_port = 0;
  std::string health_check;
  const ProjectIsolation* isolation = nullptr;
  double cpu_limit = 0;  // 0: no limit
  int64_t memory_limit_mb = 0;
  std::string build_command;
  std::string start_command;
  std::string output_dir;  // takes no part in the file
};

// The stack file as YAML, or the first failed check's message (ports, workspace, source type,
// the path rules, the start command, the images against `check`). A mounted host path must lie
// inside the project's workspace also once symbolic links are resolved.
base::Result<std::string> BuildProjectStackYAML(const StackSpec& spec, const ImageCheck& check);

}  // namespace vt::projects
