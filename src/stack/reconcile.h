// Brings a stack's state record in line with what runs on the host: a container removed behind
// the node's back, a container that exited, a process that no longer runs (the node restarted
// and ended its process groups). Pure functions over a record and a probe; thread-compatible.
#pragma once

#include <functional>
#include <string>

#include "stack/state.h"

namespace vt::stack {

// What the host says of one workload the record says runs.
enum class Presence {
  kRunning,
  kStopped,  // exists but does not run
  kGone,     // does not exist
  kUnknown,  // could not be asked (no engine, engine not answering): the record stands
  // Exited, and one the node starts again itself: a passing state between two starts, read as
  // running (the keeper starts it again, or records why not), unless the caller knows the exit
  // was asked for (engine_stops.h) and reads it as kStopped.
  kBetweenStarts,
};

// Asks about the workload of one service entry (its container_id or process_id).
using PresenceProbe = std::function<Presence(const std::string& service, const SvcState& entry)>;

// For every entry that says "running" or "starting": a workload that is gone or stopped marks the
// entry ("removed" for a vanished container, "stopped" otherwise, with the reason in `error`).
// When anything changed and the stack said "running", it becomes "stopped" when none of its
// services runs any more, else "failed" with the first reason in its `error`. A record of a
// deploy in progress ("deploying") is left alone. True when the record changed.
bool Reconcile(State& s, const PresenceProbe& probe);

// The reasons written into the entries.
inline constexpr std::string_view kContainerGone = "container no longer exists";
inline constexpr std::string_view kContainerStopped = "container is not running";
inline constexpr std::string_view kProcessGone = "process is not running";

}  // namespace vt::stack
