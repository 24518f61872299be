#include "gateway/paths.h"

#include <filesystem>

namespace vt::gateway::internal {

std::string CleanPath(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty()) joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace vt::gateway::internal
