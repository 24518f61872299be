// The image-registry allow-list: from which registries containers may be created. One
// process-wide instance, replaced whole at start-up (InitAllowedRegistries) before requests are
// served; an instance never changes once made, so checks run side by side without a lock.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::docker {

// The registry of references without a registry part.
inline constexpr std::string_view kDefaultRegistry = "docker.io";

class RegistryValidator {
 public:
  RegistryValidator(std::set<std::string> allowed, std::string default_registry);
  // Fails with "image name cannot be empty", "image %q is given by ID; name it by repository
  // and tag" or "registry %q is not in the allowed whitelist".
  base::Status ValidateImage(std::string_view ref) const;
  std::string ParseRegistry(std::string_view ref) const;

 private:
  std::set<std::string> allowed_;
  std::string default_reg_;
};

// The check on the process-wide instance.
base::Status ValidateImageRegistry(std::string_view ref);
// Makes a validator of the comma-separated `list` (pieces trimmed, empty ones dropped) the
// process-wide instance.
void InitAllowedRegistries(std::string_view list);

}  // namespace vt::docker
