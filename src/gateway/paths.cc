/*
 * Joins a directory and a name with a slash and cleans the result; an empty directory adds no
 * slash, so a relative name stays relative.
 */
#include "gateway/paths.h"

#include "base/paths.h"

namespace vt::gateway::internal {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty()) joined += '/';
  joined += name;
  return base::CleanPath(joined);
}

}  // namespace vt::gateway::internal
