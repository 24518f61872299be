// The stacks' items of the event feed: one deployment item per stack whose state record holds a
// deployment time. The records are read with LoadStateFile (stack/state.h), the reader of the
// files the deployer writes, so the feed and the stack endpoints see one record. Stateless.
#pragma once

#include <string>
#include <vector>

#include "module/part.h"

namespace vt::stack {

// One item per directory of `stack_dir` (in name order) whose "state.json" loads and has an
// RFC 3339 `deployed_at`: id "stack:<record name>", title the record's name, type from its
// status. Nothing when the directory is empty, missing or unreadable.
std::vector<module::Event> DeploymentEvents(const std::string& stack_dir);

}  // namespace vt::stack
