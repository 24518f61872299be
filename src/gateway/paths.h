// Internal to the gateway library: file paths of certificates and keys, cleaned and joined as
// text. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"

namespace vt::gateway::internal {

// Cleaning is base's (base/paths.h); the name is kept for its callers.
using base::CleanPath;
// `dir` and `name` joined by one separator and cleaned (base::CleanPath); no file is consulted.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vt::gateway::internal
