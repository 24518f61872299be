/*
 * Turns the state records stored under the stack directories into feed events, passing over a
 * directory whose record fails to load or carries no usable deployment time.
 */
#include "stack/events.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/time.h"
#include "module/events.h"
#include "stack/state.h"

namespace vt::stack {

std::vector<module::Event> DeploymentEvents(const std::string& stack_dir) {
  std::vector<module::Event> events;
  if (stack_dir.empty()) return events;
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (std::filesystem::directory_iterator it(stack_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so an entry whose type cannot be read is skipped and the walk goes on.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back(it->path());
  }
  // A walk that breaks off midway yields nothing rather than a partial feed.
  if (ec) return {};
  // Directory iteration has no specified order; sorting keeps the feed stable.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto state = LoadStateFile((dir / std::string(kStateFile)).string());
    if (!state || state->deployed_at.empty()) continue;
    auto when = base::ParseRFC3339(state->deployed_at);
    if (!when) continue;
    events.push_back({.id = "stack:" + state->name,
                      .title = state->name,
                      .body = "Stack deployment visible through stored deployment state.",
                      .source = "stack",
                      .type = module::StatusEventType(state->status),
                      .timestamp = *when});
  }
  return events;
}

}  // namespace vt::stack
