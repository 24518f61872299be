// The containers of one stack that were stopped or killed through the engine (by hand, or by
// another tool) rather than by the node: "engine_stops.json" in the stack's directory, a JSON
// array of container identifiers. The container keeper writes it as it sees such a stop and
// clears an entry when the container starts or goes; it outlasts a restart of the node, so
// the keeper does not start such a container again and a status read shows it stopped.
// Files are replaced whole (base's atomic write). Stateless; the keeper is its one writer,
// through Manager::RecordEngineStop, which a delete's removal of the directory excludes.
#pragma once

#include <set>
#include <string>

#include "base/result.h"

namespace vt::stack {

inline constexpr std::string_view kEngineStopsFile = "engine_stops.json";

// The identifiers in `stack_dir`'s file; none when it is missing or unreadable.
std::set<std::string> LoadEngineStops(const std::string& stack_dir);

// Adds (`stopped`) or removes `id`. Nothing is written
// when the set does not change, or when the stack's directory is gone (a delete).
base::Status SetEngineStop(const std::string& stack_dir, const std::string& id, bool stopped);

}  // namespace vt::stack
