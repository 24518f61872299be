// Internal to the gateway library: file paths of certificates and keys, cleaned and joined as
// text. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vt::gateway::internal {

// Paths as the file system sees them: "a//b/../c" becomes "a/c"; no file is consulted.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vt::gateway::internal
