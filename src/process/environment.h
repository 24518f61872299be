// The names a workload may not set in its environment: loader, interpreter and shell variables
// through which a value could make the program run other code, and the variables the node sets
// itself. Used for services and for the workloads of stacks. Stateless.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::process {

// True when `name` (compared upper-cased) is on the list.
bool IsDeniedEnvName(std::string_view name);

// Fails with "environment variable '<name>' is not allowed for security reasons" for the first
// denied name (as written).
base::Status ValidateEnv(const std::map<std::string, std::string>& env);

}  // namespace vt::process
